// Whether a minidump file that its writer says it wrote is whole: the
// header, the stream directory, every stream, and the memory that the thread
// list, the memory list and the 64-bit memory list describe all lie inside
// the file. A file cut short (a full disk, a writer that stopped half-way)
// fails, whatever the writer returned: Wine's writer, for one, reports
// success for a file that a full disk truncated.
//
// Plain positional reads through the caller's handle, in chunks of a fixed
// size on the stack; what is read is bounded by the stream count limit below
// and by the sizes of the list streams, which must lie in the file. Allocates
// nothing, takes no lock and loads nothing, so a crash path may call it.
#pragma once

#include <windows.h>

#include <cstdint>

namespace ZEFR {

// The first fault found, in the order the check looks.
enum class DumpFileFault : uint32_t {
    None = 0,
    Unreadable,            // the size query or a read failed
    ShorterThanHeader,     //
    NotAMinidump,          // signature or version
    TooManyStreams,        // more than MaximumDumpStreamCount
    DirectoryOutsideFile,  //
    StreamOutsideFile,     // a stream's bytes reach beyond the end
    ListLongerThanStream,  // a list's count does not fit its stream
    MemoryOutsideFile,     // a stack, a thread context or a memory range reaches beyond the end
};

// More streams than any writer adds; a count above it is a corrupt header.
constexpr uint32_t MaximumDumpStreamCount = 4096;

namespace dump_file_check {

constexpr uint32_t HeaderSize = 32;
constexpr uint32_t Signature = 0x504D444D;  // "MDMP"
constexpr uint32_t Version = 0xA793;        // the low half of the version field
constexpr uint32_t DirectoryEntrySize = 12;
constexpr uint32_t ThreadListType = 3;
constexpr uint32_t MemoryListType = 5;
constexpr uint32_t Memory64ListType = 9;
constexpr uint32_t ThreadEntrySize = 48;
constexpr uint32_t MemoryEntrySize = 16;  // also the size of a 64-bit memory list entry
constexpr uint32_t Memory64HeaderSize = 16;
// A multiple of every entry size above.
constexpr uint32_t ChunkSize = 960;

inline uint32_t readU32(const unsigned char* bytes) noexcept {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

inline uint64_t readU64(const unsigned char* bytes) noexcept {
    return static_cast<uint64_t>(readU32(bytes)) | static_cast<uint64_t>(readU32(bytes + 4)) << 32;
}

inline bool inside(uint64_t offset, uint64_t length, uint64_t fileSize) noexcept {
    return offset <= fileSize && length <= fileSize - offset;
}

// Exactly size bytes at offset; false on a failed or short read. On a handle
// opened for synchronous I/O the read waits for its bytes.
inline bool readAt(HANDLE file, uint64_t offset, unsigned char* buffer, uint32_t size) noexcept {
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return ReadFile(file, buffer, size, &read, &position) && read == size;
}

// A location descriptor (size, then RVA) at bytes lies in the file.
inline bool locationInside(const unsigned char* bytes, uint64_t fileSize) noexcept {
    uint32_t size = readU32(bytes);
    return size == 0 || inside(readU32(bytes + 4), size, fileSize);
}

// Where a list's entries start: after the 32-bit count, or four bytes later
// when the stream is exactly that much longer (some writers align the
// entries so). Zero when the count does not fit the stream.
inline uint64_t listEntriesOffset(uint32_t streamRva, uint32_t streamSize, uint32_t count,
                                  uint32_t entrySize) noexcept {
    uint64_t needed = 4 + static_cast<uint64_t>(count) * entrySize;
    if (needed > streamSize) return 0;
    if (count != 0 && streamSize == needed + 4) return static_cast<uint64_t>(streamRva) + 8;
    return static_cast<uint64_t>(streamRva) + 4;
}

// Reads count entries of entrySize bytes (at most ChunkSize) from offset on,
// a chunk at a time, and hands each to visit; the first fault ends it.
template <typename Visit>
DumpFileFault forEachEntry(HANDLE file, uint64_t offset, uint32_t count, uint32_t entrySize, Visit visit) noexcept {
    unsigned char chunk[ChunkSize];
    const uint32_t entriesPerChunk = ChunkSize / entrySize;
    for (uint32_t done = 0; done < count;) {
        uint32_t batch = count - done < entriesPerChunk ? count - done : entriesPerChunk;
        if (!readAt(file, offset + static_cast<uint64_t>(done) * entrySize, chunk, batch * entrySize))
            return DumpFileFault::Unreadable;
        for (uint32_t i = 0; i < batch; ++i) {
            DumpFileFault fault = visit(chunk + i * entrySize);
            if (fault != DumpFileFault::None) return fault;
        }
        done += batch;
    }
    return DumpFileFault::None;
}

// A list stream of a 32-bit count and entries whose locations, at the given
// offsets in each entry, must lie in the file.
inline DumpFileFault checkList(HANDLE file, uint32_t rva, uint32_t size, uint64_t fileSize, uint32_t entrySize,
                               uint32_t firstLocation, uint32_t secondLocation) noexcept {
    unsigned char countBytes[4];
    if (size < 4) return DumpFileFault::ListLongerThanStream;
    if (!readAt(file, rva, countBytes, 4)) return DumpFileFault::Unreadable;
    uint32_t count = readU32(countBytes);
    uint64_t entries = listEntriesOffset(rva, size, count, entrySize);
    if (entries == 0) return DumpFileFault::ListLongerThanStream;
    return forEachEntry(file, entries, count, entrySize, [&](const unsigned char* entry) {
        return locationInside(entry + firstLocation, fileSize) && locationInside(entry + secondLocation, fileSize)
                   ? DumpFileFault::None
                   : DumpFileFault::MemoryOutsideFile;
    });
}

// The ranges' bytes follow each other from the list's base RVA on.
inline DumpFileFault checkMemory64List(HANDLE file, uint32_t rva, uint32_t size, uint64_t fileSize) noexcept {
    unsigned char header[Memory64HeaderSize];
    if (size < Memory64HeaderSize) return DumpFileFault::ListLongerThanStream;
    if (!readAt(file, rva, header, Memory64HeaderSize)) return DumpFileFault::Unreadable;
    uint64_t count = readU64(header);
    uint64_t base = readU64(header + 8);
    // Bounded by the stream's size, so it fits 32 bits.
    if (count > (size - Memory64HeaderSize) / MemoryEntrySize) return DumpFileFault::ListLongerThanStream;
    uint64_t total = 0;
    DumpFileFault fault = forEachEntry(file, static_cast<uint64_t>(rva) + Memory64HeaderSize,
                                       static_cast<uint32_t>(count), MemoryEntrySize, [&](const unsigned char* range) {
                                           uint64_t rangeSize = readU64(range + 8);
                                           if (rangeSize > fileSize - total) return DumpFileFault::MemoryOutsideFile;
                                           total += rangeSize;
                                           return DumpFileFault::None;
                                       });
    if (fault != DumpFileFault::None) return fault;
    return inside(base, total, fileSize) ? DumpFileFault::None : DumpFileFault::MemoryOutsideFile;
}

}  // namespace dump_file_check

// The handle needs read access and must be open for synchronous I/O. The
// first stream of each list type counts, as for the system's own reader.
inline DumpFileFault checkDumpFile(HANDLE file) noexcept {
    using namespace dump_file_check;
    LARGE_INTEGER sizeQuery = {};
    if (!GetFileSizeEx(file, &sizeQuery) || sizeQuery.QuadPart < 0) return DumpFileFault::Unreadable;
    const uint64_t fileSize = static_cast<uint64_t>(sizeQuery.QuadPart);
    if (fileSize < HeaderSize) return DumpFileFault::ShorterThanHeader;

    unsigned char header[HeaderSize];
    if (!readAt(file, 0, header, HeaderSize)) return DumpFileFault::Unreadable;
    if (readU32(header) != Signature || (readU32(header + 4) & 0xFFFF) != Version) return DumpFileFault::NotAMinidump;
    const uint32_t streamCount = readU32(header + 8);
    const uint32_t directory = readU32(header + 12);
    if (streamCount > MaximumDumpStreamCount) return DumpFileFault::TooManyStreams;
    if (!inside(directory, static_cast<uint64_t>(streamCount) * DirectoryEntrySize, fileSize))
        return DumpFileFault::DirectoryOutsideFile;

    // Streams first, so that the lists below read only what lies in the file.
    DumpFileFault fault =
        forEachEntry(file, directory, streamCount, DirectoryEntrySize, [&](const unsigned char* entry) {
            return locationInside(entry + 4, fileSize) ? DumpFileFault::None : DumpFileFault::StreamOutsideFile;
        });
    if (fault != DumpFileFault::None) return fault;

    bool seenThreads = false, seenMemory = false, seenMemory64 = false;
    return forEachEntry(file, directory, streamCount, DirectoryEntrySize, [&](const unsigned char* entry) {
        const uint32_t type = readU32(entry);
        const uint32_t size = readU32(entry + 4);
        const uint32_t rva = readU32(entry + 8);
        if (type == ThreadListType && !seenThreads) {
            seenThreads = true;
            // A thread's stack location at 32, its context's at 40.
            return checkList(file, rva, size, fileSize, ThreadEntrySize, 32, 40);
        }
        if (type == MemoryListType && !seenMemory) {
            seenMemory = true;
            return checkList(file, rva, size, fileSize, MemoryEntrySize, 8, 8);
        }
        if (type == Memory64ListType && !seenMemory64) {
            seenMemory64 = true;
            return checkMemory64List(file, rva, size, fileSize);
        }
        return DumpFileFault::None;
    });
}

inline bool isWholeDumpFile(HANDLE file) noexcept { return checkDumpFile(file) == DumpFileFault::None; }

// The fault's name, for messages.
inline const char* dumpFileFaultName(DumpFileFault fault) noexcept {
    switch (fault) {
    case DumpFileFault::None: return "none";
    case DumpFileFault::Unreadable: return "unreadable";
    case DumpFileFault::ShorterThanHeader: return "shorter than the header";
    case DumpFileFault::NotAMinidump: return "not a minidump";
    case DumpFileFault::TooManyStreams: return "too many streams";
    case DumpFileFault::DirectoryOutsideFile: return "stream directory outside the file";
    case DumpFileFault::StreamOutsideFile: return "stream outside the file";
    case DumpFileFault::ListLongerThanStream: return "list longer than its stream";
    case DumpFileFault::MemoryOutsideFile: return "memory outside the file";
    }
    return "unknown";
}

}  // namespace ZEFR
