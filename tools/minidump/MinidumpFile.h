// Reads Windows minidump files: the header, the stream directory and the
// streams the crash tools look at. Every offset, size and count is checked
// against the file first, so a truncated or corrupt file gives FormatError
// and never an out-of-bounds read or a huge allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace minidump {

constexpr uint32_t Signature = 0x504D444D;   // "MDMP"

// Stream types read here.
constexpr uint32_t ThreadListStreamType = 3;
constexpr uint32_t ModuleListStreamType = 4;
constexpr uint32_t MemoryListStreamType = 5;
constexpr uint32_t ExceptionStreamType = 6;
constexpr uint32_t Memory64ListStreamType = 9;
constexpr uint32_t ThreadIdsStreamType = 0x47670001;    // written by zefrInterface.dll
constexpr uint32_t AssertionStreamType = 0x47670002;    // written by zefrInterface.dll

constexpr uint32_t AssertionTextLength = 128;           // characters of each text field
constexpr uint32_t ThreadIdsStreamSize = 12;
constexpr uint32_t AssertionStreamSize = 776;

struct StreamEntry { uint32_t type; uint32_t size; uint32_t rva; };
struct ExceptionInfo { uint32_t threadId; uint32_t code; uint32_t flags; uint64_t address; std::vector<uint64_t> parameters; };
struct ThreadEntry { uint32_t threadId; uint64_t stackStart; uint32_t stackSize; };
struct ModuleEntry { uint64_t base; uint32_t size; std::wstring name; };
struct MemoryRange { uint64_t start; uint64_t size; };
struct ThreadIdsStream { uint32_t validity; uint32_t writerThreadId; uint32_t requestingThreadId; };
struct AssertionStream { std::wstring expression, function, file; uint32_t line; uint32_t type; };

struct MinidumpFile {
    uint32_t signature = 0, version = 0, streamCount = 0, checksum = 0, timeDateStamp = 0;
    uint64_t flags = 0;
    uint32_t streamDirectoryRva = 0;
    uint64_t fileSize = 0;
    std::vector<StreamEntry> streams;
    std::optional<ExceptionInfo> exception;
    std::vector<ThreadEntry> threads;
    std::vector<ModuleEntry> modules;
    std::vector<MemoryRange> memory;   // ranges of the memory list and of the 64-bit memory list, in directory order
    std::optional<ThreadIdsStream> threadIds;
    std::optional<AssertionStream> assertion;

    bool hasStream(uint32_t type) const;
    bool coversAddress(uint64_t address) const;   // any memory range holds it
};

// The file is truncated or corrupt; what() says where.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a whole minidump held in memory. Throws FormatError.
MinidumpFile parseMinidump(const uint8_t* data, size_t size);

// Reads and parses a file. Throws FormatError, or std::runtime_error when the
// file cannot be opened or read.
MinidumpFile readMinidumpFile(const std::wstring& path);

// The documented name of a stream type ("ThreadListStream"), or nullptr.
const char* streamTypeName(uint32_t type);

// UTF-8 form of a wide text (lone surrogates become U+FFFD), for messages and output.
std::string toUtf8(const std::wstring& text);

}  // namespace minidump
