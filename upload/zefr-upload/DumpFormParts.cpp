/*
 * Finds the process id inside a minidump and turns it into form parts for the upload. The path
 * runs from the header to the stream directory, and from there to the misc-info stream, with each
 * offset taken from the file itself. Every read goes through readAt, so an offset or size beyond
 * the end of the file yields no process id.
 */
#include "DumpFormParts.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "upload/ClientFormParts.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {
namespace {

using velmor::lumo::osdep::UniqueHandle;

const uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
const uint32_t kMinidumpVersion = 0xA793;        // the low half of the header's version
const uint32_t kMiscInfoStream = 15;
const uint32_t kMiscProcessIdValid = 0x1;  // MINIDUMP_MISC1_PROCESS_ID
const uint32_t kHeaderBytes = 32;
const uint32_t kDirectoryEntryBytes = 12;
// The system's writer makes a few dozen streams; more is no dump of ours.
const uint32_t kMaxStreams = 4096;

// The offset travels in the OVERLAPPED, so no separate seek is needed. A short read counts as
// failure, and buffers are used only when full.
bool readAt(HANDLE file, uint64_t offset, void* buffer, DWORD size) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return ReadFile(file, buffer, size, &read, &at) && read == size;
}

uint32_t u32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

}  // namespace

std::optional<DWORD> dumpProcessId(const std::wstring& dumpPath) {
    // Writing is not shared, so the open fails while another process has the dump open for
    // writing.
    const UniqueHandle file(CreateFileW(dumpPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    uint8_t header[kHeaderBytes];
    if (!readAt(file.get(), 0, header, sizeof(header))) return std::nullopt;
    if (u32(header) != kMinidumpSignature || (u32(header + 4) & 0xFFFF) != kMinidumpVersion) return std::nullopt;
    const uint32_t streams = u32(header + 8);
    // The count comes from the file and sizes the allocation below, which this limit holds to 4096
    // * 12 = 49152 bytes.
    if (streams == 0 || streams > kMaxStreams) return std::nullopt;
    std::vector<uint8_t> directory(static_cast<size_t>(streams) * kDirectoryEntryBytes);
    if (!readAt(file.get(), u32(header + 12), directory.data(), static_cast<DWORD>(directory.size())))
        return std::nullopt;
    for (uint32_t i = 0; i < streams; ++i) {
        const uint8_t* entry = directory.data() + static_cast<size_t>(i) * kDirectoryEntryBytes;
        // SizeOfInfo, Flags1, ProcessId: the first version's first three fields.
        if (u32(entry) != kMiscInfoStream || u32(entry + 4) < 12) continue;
        uint8_t misc[12];
        if (!readAt(file.get(), u32(entry + 8), misc, sizeof(misc))) return std::nullopt;
        // The stream's own size must cover the three fields and fit the size in its directory
        // entry. Without the flag bit the process id field has no meaning.
        if (u32(misc) < 12 || u32(misc) > u32(entry + 4) || (u32(misc + 4) & kMiscProcessIdValid) == 0)
            return std::nullopt;
        return static_cast<DWORD>(u32(misc + 8));
    }
    return std::nullopt;
}

FormParts dumpFormParts(const std::wstring& dumpPath) {
    const std::optional<DWORD> processId = dumpProcessId(dumpPath);
    if (!processId) return FormParts();
    return clientFormParts(static_cast<const ZEFR_APPLICATION_INFORMATION*>(nullptr), nullptr, *processId);
}

}  // namespace ZEFR
