/*
 * Copies an opened file into another in bounded pieces and writes the outcomes back into a dump in
 * place. A source is first checked to be a disk file, then copied under a limit of its own and a
 * byte budget that successive copies draw down. The rewrite finds its stream through the dump's
 * directory and overwrites the bytes there, so the dump's layout stays as it was.
 */
#include "common/AttachmentCopy.h"

#include "common/DumpFileCheck.h"

namespace ZEFR {

namespace {
// ERROR_DIRECTORY_NOT_SUPPORTED, which older headers lack.
constexpr DWORD IsADirectory = 336;
}  // namespace

DWORD checkAttachmentSource(HANDLE source) noexcept {
    // GetFileType returns FILE_TYPE_UNKNOWN both for a failure and for a type it cannot tell; only
    // a last error cleared beforehand separates the two.
    SetLastError(0);
    const DWORD type = GetFileType(source);
    if (type != FILE_TYPE_DISK)
        return type == FILE_TYPE_UNKNOWN && GetLastError() != 0 ? GetLastError() : ERROR_BAD_FILE_TYPE;
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!GetFileInformationByHandle(source, &information)) return GetLastError();
    if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return IsADirectory;
    return 0;
}

void copyAttachment(HANDLE source, HANDLE target, unsigned char* buffer, DWORD bufferSize, AttachmentCopyBudget& budget,
                    const CopyProgress& progress, ZEFR_ATTACHMENT& entry) noexcept {
    entry.size = 0;
    entry.error = 0;
    uint64_t limit = ZEFR_ATTACHMENT_MAXIMUM_BYTES;
    if (budget.bytesLeft < limit) limit = budget.bytesLeft;
    bool cut = false;
    for (;;) {
        // With a limit of 10 and a buffer of 4, the pieces are 4, 4 and 2 bytes, then this branch
        // runs. With no budget left it runs at once, and an empty source still counts as copied.
        if (entry.size >= limit) {
            // Cut only when there is more to read.
            DWORD more = 0;
            cut = ReadFile(source, buffer, 1, &more, nullptr) && more != 0;
            break;
        }
        if (budget.timeIsUp()) {
            cut = true;
            entry.error = ERROR_TIMEOUT;
            break;
        }
        uint64_t wanted = limit - entry.size;
        if (wanted > bufferSize) wanted = bufferSize;
        DWORD read = 0;
        if (!ReadFile(source, buffer, static_cast<DWORD>(wanted), &read, nullptr)) {
            failAttachment(entry, GetLastError());
            return;
        }
        if (read == 0) break;
        DWORD written = 0;
        if (!WriteFile(target, buffer, read, &written, nullptr) || written != read) {
            const DWORD error = GetLastError();
            failAttachment(entry, error != 0 ? error : ERROR_WRITE_FAULT);
            return;
        }
        entry.size += read;
        // Cannot wrap below zero: the limit never exceeds what the budget held at the start. A
        // copy that fails later does not give these bytes back.
        budget.bytesLeft -= read;
        if (progress.step) progress.step(progress.context);
    }
    entry.outcome = cut ? ZEFR_ATTACHMENT_CUT_SHORT : ZEFR_ATTACHMENT_COPIED;
}

DWORD rewriteUserStream(HANDLE dump, uint32_t type, const void* bytes, uint32_t size) noexcept {
    using namespace dump_file_check;
    unsigned char header[HeaderSize];
    if (!readAt(dump, 0, header, HeaderSize)) return GetLastError() != 0 ? GetLastError() : ERROR_READ_FAULT;
    if (readU32(header) != Signature) return ERROR_FILE_CORRUPT;
    const uint32_t streamCount = readU32(header + 8);
    const uint32_t directory = readU32(header + 12);
    if (streamCount > MaximumDumpStreamCount) return ERROR_FILE_CORRUPT;
    uint32_t rva = 0;
    bool found = false;
    DumpFileFault fault =
        forEachEntry(dump, directory, streamCount, DirectoryEntrySize, [&](const unsigned char* entry) {
            // The first match wins. Requiring the exact size keeps the write below from running
            // into data that follows the stream.
            if (!found && readU32(entry) == type && readU32(entry + 4) == size) {
                found = true;
                rva = readU32(entry + 8);
            }
            return DumpFileFault::None;
        });
    if (fault != DumpFileFault::None) return ERROR_READ_FAULT;
    if (!found) return ERROR_NOT_FOUND;
    OVERLAPPED position = {};
    position.Offset = rva;
    DWORD written = 0;
    if (!WriteFile(dump, bytes, size, &written, &position) || written != size)
        return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    return 0;
}

}  // namespace ZEFR
