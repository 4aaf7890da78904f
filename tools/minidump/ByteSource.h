// Bytes read where they are asked for, from a file or from memory: an image
// of hundreds of megabytes (or a sparse file that claims gigabytes) costs
// only the parts that are looked at. Reads are positional and bounded by the
// size; a short or failed read is no read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace minidump {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Copies size bytes from the offset; false, with `out` undefined, unless
    // all of them are there.
    virtual bool read(uint64_t offset, void* out, size_t size) const = 0;
    // What the reads have fetched from the file or memory so far, cached
    // blocks counted once.
    virtual uint64_t bytesFetched() const = 0;
};

// Bytes held in memory.
std::shared_ptr<const ByteSource> bytesInMemory(std::vector<uint8_t> bytes);

// A regular file, opened for reading; nullptr when the path names no
// regular file (a device, pipe or folder is never read from) or cannot be
// opened. The source keeps the file open and fetches 4 KiB blocks, a few of
// which it caches, so the many small reads of a stack walk cost few system
// calls. One thread at a time may read from it.
std::shared_ptr<const ByteSource> openFileBytes(const std::wstring& path);

// A string that ends at its terminator, at `limit` bytes or at the end of
// the source, whichever comes first; empty when the first byte cannot be read.
std::string readTerminatedText(const ByteSource& source, uint64_t offset, size_t limit);

}  // namespace minidump
