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

constexpr uint32_t Signature = 0x504D444D;  // "MDMP"

// Stream types read here.
constexpr uint32_t ThreadListStreamType = 3;
constexpr uint32_t ModuleListStreamType = 4;
constexpr uint32_t MemoryListStreamType = 5;
constexpr uint32_t ExceptionStreamType = 6;
constexpr uint32_t SystemInfoStreamType = 7;
constexpr uint32_t Memory64ListStreamType = 9;
constexpr uint32_t MiscInfoStreamType = 15;
constexpr uint32_t ThreadIdsStreamType = 0x47670001;  // written by zefrInterface.dll
constexpr uint32_t AssertionStreamType = 0x47670002;  // written by zefrInterface.dll

constexpr uint32_t AssertionTextLength = 128;  // characters of each text field
constexpr uint32_t ThreadIdsStreamSize = 12;
constexpr uint32_t AssertionStreamSize = 776;
constexpr uint32_t SystemInfoStreamSize = 56;
constexpr uint32_t MiscInfoStreamSize = 24;  // MINIDUMP_MISC_INFO, the first version

constexpr uint32_t Amd64ContextMinimumSize = 256;  // through Rip
constexpr uint32_t FixedFileInfoSignature = 0xFEEF04BD;

struct StreamEntry {
    uint32_t type;
    uint32_t size;
    uint32_t rva;
};

// The integer registers of an x64 CONTEXT record.
struct Amd64Context {
    uint32_t contextFlags = 0, mxcsr = 0, eflags = 0;
    uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
    // rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8 to r15: the record's order.
    uint64_t gp[16] = {};
    uint64_t rip = 0;
    uint64_t rsp() const { return gp[4]; }
};
const char* amd64RegisterName(size_t index);  // "rax" for 0, as in Amd64Context::gp

struct ExceptionInfo {
    uint32_t threadId;
    uint32_t code;
    uint32_t flags;
    uint64_t address;
    std::vector<uint64_t> parameters;
    std::optional<Amd64Context> context;  // the context of the exception, when it is an x64 one
};
struct ThreadEntry {
    uint32_t threadId;
    uint64_t stackStart;
    uint32_t stackSize;
    uint32_t stackRva = 0;
    uint64_t teb = 0;
    std::optional<Amd64Context> context;
};
// The CodeView record that names a module's PDB (RSDS: GUID and age; NB10:
// a 32-bit signature in place of the GUID).
struct CodeViewRecord {
    std::string format;      // "RSDS" or "NB10"
    uint8_t guid[16] = {};   // RSDS: in the file's byte order
    uint32_t signature = 0;  // NB10
    uint32_t age = 0;
    std::string pdbName;  // as written, normally UTF-8
};
struct ModuleEntry {
    uint64_t base;
    uint32_t size;
    std::wstring name;
    uint32_t checksum = 0, timeDateStamp = 0;
    bool hasVersion = false;  // a VS_FIXEDFILEINFO with its signature
    uint32_t fileVersionMs = 0, fileVersionLs = 0, productVersionMs = 0, productVersionLs = 0;
    std::optional<CodeViewRecord> codeView;
};
struct MemoryRange {
    uint64_t start;
    uint64_t size;
    uint64_t rva = 0;
};
struct SystemInfo {
    uint16_t processorArchitecture, processorLevel, processorRevision;
    uint8_t numberOfProcessors, productType;
    uint32_t majorVersion, minorVersion, buildNumber, platformId;
    uint16_t suiteMask;
    std::wstring servicePack;
};
struct MiscInfo {
    uint32_t flags1;
    uint32_t processId;
    uint32_t processCreateTime, processUserTime, processKernelTime;  // seconds
};
struct ThreadIdsStream {
    uint32_t validity;
    uint32_t writerThreadId;
    uint32_t requestingThreadId;
};
struct AssertionStream {
    std::wstring expression, function, file;
    uint32_t line;
    uint32_t type;
};

struct MinidumpFile {
    uint32_t signature = 0, version = 0, streamCount = 0, checksum = 0, timeDateStamp = 0;
    uint64_t flags = 0;
    uint32_t streamDirectoryRva = 0;
    uint64_t fileSize = 0;
    std::vector<StreamEntry> streams;
    std::optional<ExceptionInfo> exception;
    std::vector<ThreadEntry> threads;
    std::vector<ModuleEntry> modules;
    std::vector<MemoryRange> memory;  // ranges of the memory list and of the 64-bit memory list, in directory order
    std::optional<ThreadIdsStream> threadIds;
    std::optional<AssertionStream> assertion;
    std::optional<SystemInfo> systemInfo;
    std::optional<MiscInfo> miscInfo;
    std::vector<uint8_t> content;  // the whole file

    bool hasStream(uint32_t type) const;
    bool coversAddress(uint64_t address) const;  // any memory range holds it
    // The module whose image holds the address, or nullptr. Modules that
    // overlap (a corrupt list) count only as far as an earlier one does not
    // hold the address.
    const ModuleEntry* moduleAt(uint64_t address) const;
    const ThreadEntry* thread(uint32_t threadId) const;
    // The dumped bytes of a thread's stack, from its start address on.
    std::vector<uint8_t> stackBytes(const ThreadEntry& thread) const;

private:
    // The modules by base address, without the ones that overlap a module
    // before them, for moduleAt: made on its first call for the modules there
    // are then (a dump is read by one thread at a time).
    mutable std::vector<const ModuleEntry*> moduleIndex_;
    mutable const ModuleEntry* moduleIndexOf_ = nullptr;
    mutable size_t moduleIndexCount_ = 0;
};

// The file is truncated or corrupt; what() says where.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a whole minidump held in memory. Throws FormatError.
MinidumpFile parseMinidump(const uint8_t* data, size_t size);
// The same, keeping the bytes given as the dump's content without a copy.
MinidumpFile parseMinidump(std::vector<uint8_t>&& content);

// Reads and parses a file. Throws FormatError, or std::runtime_error when the
// file cannot be opened or read.
MinidumpFile readMinidumpFile(const std::wstring& path);

// The bytes of a whole file. Throws std::runtime_error when it cannot be
// opened or read.
std::vector<uint8_t> readFileContent(const std::wstring& path);

// The documented name of a stream type ("ThreadListStream"), or nullptr.
const char* streamTypeName(uint32_t type);

// UTF-8 form of a wide text (lone surrogates become U+FFFD), for messages and output.
std::string toUtf8(const std::wstring& text);
// The wide form of a UTF-8 text (what is no UTF-8 becomes U+FFFD), for the
// paths a system that is not Windows gives.
std::wstring fromUtf8(const std::string& text);

}  // namespace minidump
