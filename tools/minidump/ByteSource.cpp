/*
 * Gives random access to bytes that are held in memory or in a regular file, behind one ByteSource
 * interface. MemoryBytes copies out of a vector it owns; FileBytes checks the bounds, serves short
 * reads from cached blocks and passes long ones to OpenFile, which reads at explicit positions and
 * keeps no current offset. The const read of FileBytes changes its cache and its counter without a
 * lock, so calls on one object must not overlap. readTerminatedText works on either kind.
 */
#include "tools/minidump/ByteSource.h"

#include <algorithm>
#include <array>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>

#include "velmor/lumo/osdep/UniqueHandle.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tools/minidump/MinidumpFile.h"

namespace minidump {
namespace {

class MemoryBytes : public ByteSource {
public:
    explicit MemoryBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    bool read(uint64_t offset, void* out, size_t size) const override {
        // Comparing with the remainder avoids the sum offset + size, which could wrap. Of 100
        // bytes, offset 90 leaves 10, so a size of 20 fails.
        if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // size 0.
        if (size != 0) std::memcpy(out, bytes_.data() + offset, size);
        return true;
    }
    uint64_t bytesFetched() const override { return 0; }

private:
    std::vector<uint8_t> bytes_;
};

// The open file and its positional reads, one implementation per system.
#ifdef _WIN32
class OpenFile {
public:
    bool open(const std::wstring& path) {
        // The path names a regular file before anything opens it: a pipe
        // would be connected to, a device read from.
        struct _stat64 status;
        if (_wstat64(path.c_str(), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return false;
        file_.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        BY_HANDLE_FILE_INFORMATION information;
        // The path was checked before the open, so the handle is checked again for what was really
        // opened.
        if (!file_ || GetFileType(file_.get()) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(file_.get(), &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return false;
        size_ = (uint64_t(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
        return true;
    }
    uint64_t size() const { return size_; }
    bool readAt(uint64_t offset, void* out, size_t size) const {
        uint8_t* target = static_cast<uint8_t*>(out);
        while (size > 0) {
            // ReadFile takes a 32-bit length, so larger reads go in parts of at most 1 GiB.
            const DWORD part = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
            OVERLAPPED at = {};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            // Zero bytes mean the end of the file; without this test the loop would not finish.
            if (!ReadFile(file_.get(), target, part, &got, &at) || got == 0) return false;
            target += got, size -= got, offset += got;
        }
        return true;
    }

private:
    velmor::lumo::osdep::UniqueHandle file_;
    uint64_t size_ = 0;
};
#else
// Owns the descriptor, and cannot be copied because two owners would close it twice. Call open
// once per object: it overwrites the descriptor without closing an earlier one. After a failed
// open the destructor still closes what was opened.
class OpenFile {
public:
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (descriptor_ >= 0) close(descriptor_);
    }
    bool open(const std::wstring& path) {
        // Not blocking: opening a FIFO for reading would wait for a writer.
        // What was opened is checked, not the path, so nothing can be swapped in between.
        descriptor_ = ::open(toUtf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat status;
        if (descriptor_ < 0 || fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode)) return false;
        size_ = static_cast<uint64_t>(status.st_size);
        return true;
    }
    uint64_t size() const { return size_; }
    bool readAt(uint64_t offset, void* out, size_t size) const {
        uint8_t* target = static_cast<uint8_t*>(out);
        while (size > 0) {
            const ssize_t got =
                pread(descriptor_, target, std::min<size_t>(size, 1u << 30), static_cast<off_t>(offset));
            // A signal arrived before any data was read, so the same part is tried again.
            if (got < 0 && errno == EINTR) continue;
            // A result of 0 means the file is now shorter than the size taken at open.
            if (got <= 0) return false;
            target += got, size -= static_cast<size_t>(got), offset += static_cast<uint64_t>(got);
        }
        return true;
    }

private:
    int descriptor_ = -1;
    uint64_t size_ = 0;
};
#endif

// A file read in 4 KiB blocks through a small cache; reads of a block or
// more go to the file directly.
class FileBytes : public ByteSource {
public:
    bool open(const std::wstring& path) { return file_.open(path); }
    uint64_t size() const override { return file_.size(); }

    bool read(uint64_t offset, void* out, size_t size) const override {
        if (offset > file_.size() || size > file_.size() - offset) return false;
        // Long reads bypass the cache and so do not push out its blocks.
        if (size >= BlockSize) {
            fetched_ += size;
            return file_.readAt(offset, out, size);
        }
        uint8_t* target = static_cast<uint8_t*>(out);
        while (size > 0) {
            // A read can span blocks: 10 bytes at offset 4090 take 6 from block 0 and 4 from block
            // 1.
            const uint64_t index = offset / BlockSize;
            const Block* block = blockAt(index);
            if (!block) return false;
            const size_t into = static_cast<size_t>(offset % BlockSize);
            // The last block may be short; the inner min keeps the subtraction from wrapping when
            // into lies beyond its length.
            const size_t part = std::min(size, block->length - std::min(into, block->length));
            if (part == 0) return false;
            std::memcpy(target, block->bytes.data() + into, part);
            target += part, size -= part, offset += part;
        }
        return true;
    }

    uint64_t bytesFetched() const override { return fetched_; }

private:
    static constexpr size_t BlockSize = 4096;
    static constexpr size_t CachedBlocks = 16;
    struct Block {
        // Marks an empty slot; no 64-bit offset divided by 4096 reaches this value.
        uint64_t index = UINT64_MAX;
        size_t length = 0;
        std::array<uint8_t, BlockSize> bytes;
    };

    // Each block has one possible slot, so blocks 3 and 19 replace each other. The returned
    // pointer holds good until another block is loaded into that slot. The index must start inside
    // the file, which read's bounds check ensures.
    const Block* blockAt(uint64_t index) const {
        Block& block = cache_[index % CachedBlocks];
        if (block.index == index) return &block;
        const uint64_t start = index * BlockSize;
        const size_t length = static_cast<size_t>(std::min<uint64_t>(BlockSize, file_.size() - start));
        // Cleared before the read, since a failed one may have overwritten part of the old bytes,
        // which must not be found under the old index.
        block.index = UINT64_MAX;
        if (!file_.readAt(start, block.bytes.data(), length)) return nullptr;
        fetched_ += length;
        block.index = index;
        block.length = length;
        return &block;
    }

    OpenFile file_;
    mutable std::array<Block, CachedBlocks> cache_;
    mutable uint64_t fetched_ = 0;
};

}  // namespace

std::shared_ptr<const ByteSource> bytesInMemory(std::vector<uint8_t> bytes) {
    return std::make_shared<const MemoryBytes>(std::move(bytes));
}

// Returns null when the path cannot be opened or is not a regular file.
std::shared_ptr<const ByteSource> openFileBytes(const std::wstring& path) {
    auto file = std::make_shared<FileBytes>();
    if (!file->open(path)) return nullptr;
    return file;
}

// Stops at a zero byte, at limit bytes, at the end of the source or at a failed read, and returns
// what it has by then; the caller cannot tell these cases apart.
std::string readTerminatedText(const ByteSource& source, uint64_t offset, size_t limit) {
    std::string text;
    char piece[64];
    while (text.size() < limit && offset < source.size()) {
        // With a limit of 100 and enough data, the pieces are 64 and 36 bytes.
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>({sizeof piece, limit - text.size(), source.size() - offset}));
        if (!source.read(offset, piece, want)) break;
        // The piece has no terminator of its own, so the search is bounded by want; a shorter
        // length means that a zero byte was found.
        const size_t length = strnlen(piece, want);
        text.append(piece, length);
        if (length < want) break;
        offset += want;
    }
    return text;
}

}  // namespace minidump
