/*
 * Turns the bytes of a minidump into a MinidumpFile and answers lookups on it. parseStreams checks
 * the header and the whole stream directory, then hands the first stream of each handled type to
 * its parser, which fills its part of the dump. The parsers read by fixed offsets through Bytes,
 * which checks nothing on single reads, so a range must be required before it is read; a failed
 * check throws FormatError and the partly built dump is lost. The file's bytes join the dump as
 * content only after parsing succeeds, and stackBytes needs them there.
 */
#include "tools/minidump/MinidumpFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace minidump {
namespace {

// Sizes in bytes of the records as they lie in the file. Fields are read by offset, so these also
// serve as the strides between entries.
constexpr uint64_t HeaderSize = 32;
constexpr uint64_t DirectoryEntrySize = 12;
constexpr uint64_t ThreadSize = 48;
constexpr uint64_t ModuleSize = 108;
constexpr uint64_t MemoryDescriptorSize = 16;
constexpr uint64_t Memory64DescriptorSize = 16;
constexpr uint64_t Memory64ListHeaderSize = 16;
constexpr uint64_t ExceptionStreamSize = 168;
// The parameters start at offset 40 of the exception stream, so 15 of 8 bytes end at 160, where
// the context's location begins.
constexpr uint32_t MaximumExceptionParameters = 15;

// The longest result is "0x", 16 digits and the terminator, 19 characters, so the buffer cannot
// overflow.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

[[noreturn]] void fail(const std::string& message) { throw FormatError("corrupt or truncated minidump: " + message); }

// Bounds-checked little-endian access to the file's bytes. Offsets and lengths
// are 64-bit and compared without adding them, so no sum can wrap.
class Bytes {
public:
    // Keeps only the pointer, so the data must outlive this object.
    Bytes(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    uint64_t size() const { return size_; }

    // The first test must stay first: it keeps size_ - offset from going below zero. With 100
    // bytes, offset 96 and length 8 fail because only 4 are left; offset 100 holds only a length
    // of 0.
    bool holds(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }

    // The description is made only for the message of a failure.
    template <typename Describe>
    void require(uint64_t offset, uint64_t length, Describe describe) const {
        if (!holds(offset, length))
            fail(describe() + " (" + std::to_string(length) + " bytes at " + hex(offset) +
                 ") extends beyond the end of the file (" + std::to_string(size_) + " bytes)");
    }

    // Callers have required the range already.
    uint8_t u8(uint64_t offset) const { return data_[offset]; }
    uint16_t u16(uint64_t offset) const { return static_cast<uint16_t>(data_[offset] | (data_[offset + 1] << 8)); }
    uint32_t u32(uint64_t offset) const {
        // Each byte is widened before its shift: a plain byte would become a signed int, and a top
        // byte of 0x80 or more would be shifted into the sign bit.
        return static_cast<uint32_t>(data_[offset]) | (static_cast<uint32_t>(data_[offset + 1]) << 8) |
               (static_cast<uint32_t>(data_[offset + 2]) << 16) | (static_cast<uint32_t>(data_[offset + 3]) << 24);
    }
    uint64_t u64(uint64_t offset) const {
        return static_cast<uint64_t>(u32(offset)) | (static_cast<uint64_t>(u32(offset + 4)) << 32);
    }

private:
    const uint8_t* data_;
    uint64_t size_;
};

// Appends UTF-16 code units as wide characters (joining surrogate pairs where
// wchar_t is 32 bits wide).
void appendUtf16(std::wstring& out, const Bytes& bytes, uint64_t offset, uint64_t units, bool stopAtNul) {
    // The caller must have required 2 * units bytes at offset.
    for (uint64_t i = 0; i < units; ++i) {
        uint32_t unit = bytes.u16(offset + 2 * i);
        if (stopAtNul && unit == 0) return;
        // With 16-bit wchar_t a surrogate pair simply stays two characters.
        if (sizeof(wchar_t) == 2) {
            out.push_back(static_cast<wchar_t>(unit));
            continue;
        }
        // The test of i + 1 keeps the look ahead inside the required range. A high surrogate
        // without its partner is appended as it is, and toUtf8 later turns it into U+FFFD.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
            uint32_t low = bytes.u16(offset + 2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(unit));
    }
}

// Type 12 gives "HandleDataStream (type 0xc)"; a type without a name gives "stream (type ...)".
std::string streamLabel(const StreamEntry& stream) {
    const char* name = streamTypeName(stream.type);
    return (name ? std::string(name) : std::string("stream")) + " (type " + hex(stream.type) + ")";
}

// A location descriptor (size, then RVA) at the given offset must lie in the file.
template <typename Describe>
void requireLocation(const Bytes& bytes, uint64_t descriptorOffset, Describe describe) {
    uint32_t size = bytes.u32(descriptorOffset);
    uint32_t rva = bytes.u32(descriptorOffset + 4);
    // An empty location passes whatever its RVA says, so a reader must look at the size before it
    // follows the RVA, as parseContext and parseCodeView do.
    if (size != 0) bytes.require(rva, size, describe);
}

// Where the entries of a list stream start: right after the 32-bit count, or
// after four more bytes of padding, which some writers put there to align the
// entries. Anything else that does not hold the entries is corrupt.
uint64_t listEntriesOffset(const Bytes& bytes, const StreamEntry& stream, uint64_t entrySize, const char* entryName) {
    std::string label = streamLabel(stream);
    if (stream.size < 4) fail(label + " is " + std::to_string(stream.size) + " bytes long, too short for its count");
    uint64_t count = bytes.u32(stream.rva);
    uint64_t needed = 4 + count * entrySize;  // at most 2^32 * 108: no wrap in 64 bits
    // This also bounds the count by the file's size, because the stream is known to lie in the
    // file. The callers rely on that when they reserve space for count entries.
    if (needed > stream.size)
        fail(label + " claims " + std::to_string(count) + " " + entryName + " but holds only " +
             std::to_string(stream.size) + " bytes");
    // Two threads need 4 + 2 * 48 = 100 bytes: a stream of 104 has the padding and its entries
    // start at 8. With any other surplus they are taken to start at 4.
    if (count != 0 && stream.size == needed + 4) return stream.rva + 8;
    return stream.rva + 4;
}

// An x64 CONTEXT record at a location descriptor that the caller has checked;
// none when it is too short to hold the integer registers.
std::optional<Amd64Context> parseContext(const Bytes& bytes, uint64_t descriptorOffset) {
    uint32_t size = bytes.u32(descriptorOffset);
    // Held in 64 bits so that adding the field offsets below cannot wrap.
    uint64_t at = bytes.u32(descriptorOffset + 4);
    // Must come before any read of the record: for a size of 0 the RVA was never checked. The last
    // field read, rip, ends at 248 + 8 = 256, which is the minimum size.
    if (size < Amd64ContextMinimumSize) return std::nullopt;
    Amd64Context context;
    context.contextFlags = bytes.u32(at + 48);
    context.mxcsr = bytes.u32(at + 52);
    context.cs = bytes.u16(at + 56);
    context.ds = bytes.u16(at + 58);
    context.es = bytes.u16(at + 60);
    context.fs = bytes.u16(at + 62);
    context.gs = bytes.u16(at + 64);
    context.ss = bytes.u16(at + 66);
    context.eflags = bytes.u32(at + 68);
    // The registers lie in the order of Amd64Context::gp, so rsp, index 4, comes from offset 152.
    for (size_t i = 0; i < 16; ++i) context.gp[i] = bytes.u64(at + 120 + 8 * i);
    context.rip = bytes.u64(at + 248);
    return context;
}

// Appends one ThreadEntry for each 48-byte record. The stack's location is at offset 32 of a
// record and the context's at 40, each a size followed by an RVA.
void parseThreads(const Bytes& bytes, const StreamEntry& stream, MinidumpFile& dump) {
    uint64_t entries = listEntriesOffset(bytes, stream, ThreadSize, "threads");
    uint32_t count = bytes.u32(stream.rva);
    dump.threads.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t at = entries + i * ThreadSize;
        ThreadEntry thread{};
        thread.threadId = bytes.u32(at);
        thread.teb = bytes.u64(at + 16);
        thread.stackStart = bytes.u64(at + 24);
        thread.stackSize = bytes.u32(at + 32);
        thread.stackRva = bytes.u32(at + 36);
        uint32_t id = thread.threadId;
        // Both locations are checked before anything follows them: parseContext reads without
        // checks, and stackBytes later uses the stack's size and RVA.
        requireLocation(bytes, at + 32, [id] { return "stack memory of thread " + std::to_string(id); });
        requireLocation(bytes, at + 40, [id] { return "context of thread " + std::to_string(id); });
        thread.context = parseContext(bytes, at + 40);
        dump.threads.push_back(thread);
    }
}

// A CodeView record whose location the caller has checked. Unknown formats
// and records too short for their fixed part are no record; the PDB name ends
// at its terminator or at the end of the record.
std::optional<CodeViewRecord> parseCodeView(const Bytes& bytes, uint32_t size, uint64_t at) {
    // Tests the record's end before each read, so a name without a terminator never runs into the
    // bytes behind the record.
    auto name = [&](uint64_t from) {
        std::string text;
        for (uint64_t i = from; i < size && bytes.u8(at + i) != 0; ++i)
            text.push_back(static_cast<char>(bytes.u8(at + i)));
        return text;
    };
    // Also catches an empty location, whose RVA requireLocation lets through unchecked.
    if (size < 4) return std::nullopt;
    CodeViewRecord record;
    uint32_t signature = bytes.u32(at);
    // The fixed part is 4 bytes of signature, 16 of GUID and 4 of age. A record of exactly 24
    // bytes is accepted with an empty name, and a shorter one falls through to the end.
    if (signature == 0x53445352 && size >= 24) {  // "RSDS"
        record.format = "RSDS";
        for (int i = 0; i < 16; ++i) record.guid[i] = bytes.u8(at + 4 + i);
        record.age = bytes.u32(at + 20);
        record.pdbName = name(24);
        return record;
    }
    // The fixed part is four 32-bit values; the one at offset 4 is not kept.
    if (signature == 0x3031424E && size >= 16) {  // "NB10"
        record.format = "NB10";
        record.signature = bytes.u32(at + 8);
        record.age = bytes.u32(at + 12);
        record.pdbName = name(16);
        return record;
    }
    return std::nullopt;
}

// Appends one ModuleEntry for each 108-byte record. The name lies elsewhere in the file as a byte
// count followed by UTF-16 text, so its count and then its text are required separately.
void parseModules(const Bytes& bytes, const StreamEntry& stream, MinidumpFile& dump) {
    uint64_t entries = listEntriesOffset(bytes, stream, ModuleSize, "modules");
    uint32_t count = bytes.u32(stream.rva);
    dump.modules.reserve(count);
    // A writer gives every module a name of its own: names that share their
    // bytes could make a small file hold gigabytes of text.
    uint64_t nameBytesInAll = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t at = entries + i * ModuleSize;
        ModuleEntry module{};
        module.base = bytes.u64(at);
        module.size = bytes.u32(at + 8);
        // Messages give the module's index because its name may be the very part that cannot be
        // read.
        auto which = [i](const char* part) { return std::string(part) + " of module " + std::to_string(i); };
        uint32_t nameRva = bytes.u32(at + 20);
        bytes.require(nameRva, 4, [&] { return which("name length"); });
        uint32_t nameBytes = bytes.u32(nameRva);
        if (nameBytes % 2 != 0) fail(which("name") + " has an odd length of " + std::to_string(nameBytes) + " bytes");
        // The sum is made in 64 bits because nameRva + 4 could wrap in 32.
        bytes.require(uint64_t(nameRva) + 4, nameBytes, [&] { return which("name"); });
        // Three modules that share one 400-byte name in a 1000-byte file reach 400, 800 and then
        // 1200, so the third fails before its text is copied.
        nameBytesInAll += nameBytes;
        if (nameBytesInAll > bytes.size())
            fail("the names of the first " + std::to_string(i + 1) + " modules hold more bytes than the file (" +
                 std::to_string(bytes.size()) + " bytes)");
        // The length before the text is decisive here, so a zero unit inside a name does not end
        // it.
        appendUtf16(module.name, bytes, uint64_t(nameRva) + 4, nameBytes / 2, false);
        requireLocation(bytes, at + 76, [&] { return which("CodeView record"); });
        // The misc record's content is not read, but a location outside the file still marks the
        // dump as corrupt.
        requireLocation(bytes, at + 84, [&] { return which("misc record"); });
        module.checksum = bytes.u32(at + 12);
        module.timeDateStamp = bytes.u32(at + 16);
        // The version block starts at offset 24 with its signature. Without a match hasVersion
        // stays false and the version fields stay 0.
        if (bytes.u32(at + 24) == FixedFileInfoSignature) {
            module.hasVersion = true;
            module.fileVersionMs = bytes.u32(at + 32);
            module.fileVersionLs = bytes.u32(at + 36);
            module.productVersionMs = bytes.u32(at + 40);
            module.productVersionLs = bytes.u32(at + 44);
        }
        // Passes the location's size and RVA; this needs the CodeView check above to have run.
        module.codeView = parseCodeView(bytes, bytes.u32(at + 76), bytes.u32(at + 80));
        dump.modules.push_back(std::move(module));
    }
}

void parseMemoryList(const Bytes& bytes, const StreamEntry& stream, MinidumpFile& dump) {
    uint64_t entries = listEntriesOffset(bytes, stream, MemoryDescriptorSize, "memory ranges");
    uint32_t count = bytes.u32(stream.rva);
    // Adds to the present size because the 64-bit list may already have put its ranges into the
    // same vector.
    dump.memory.reserve(dump.memory.size() + count);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t at = entries + i * MemoryDescriptorSize;
        MemoryRange range{bytes.u64(at), bytes.u32(at + 8), bytes.u32(at + 12)};
        // The location at offset 8 is the same size and RVA just copied into the range. A range of
        // size 0 is kept, and its RVA is not checked.
        requireLocation(bytes, at + 8, [&range] { return "memory range at " + hex(range.start); });
        dump.memory.push_back(range);
    }
}

// Unlike the plain memory list, a descriptor here has only a start and a size. Its RVA is worked
// out from the sizes of the ranges before it.
void parseMemory64List(const Bytes& bytes, const StreamEntry& stream, MinidumpFile& dump) {
    std::string label = streamLabel(stream);
    if (stream.size < Memory64ListHeaderSize)
        fail(label + " is " + std::to_string(stream.size) + " bytes long, too short for its header");
    uint64_t count = bytes.u64(stream.rva);
    uint64_t dataRva = bytes.u64(stream.rva + 8);
    // Divides instead of multiplying, since a 64-bit count times 16 could wrap. A stream of 48
    // bytes holds at most (48 - 16) / 16 = 2 ranges.
    if (count > (stream.size - Memory64ListHeaderSize) / Memory64DescriptorSize)
        fail(label + " claims " + std::to_string(count) + " memory ranges but holds only " +
             std::to_string(stream.size) + " bytes");
    // The ranges' bytes follow each other from dataRva on.
    uint64_t dataSize = 0;
    dump.memory.reserve(dump.memory.size() + static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = stream.rva + Memory64ListHeaderSize + i * Memory64DescriptorSize;
        MemoryRange range{bytes.u64(at), bytes.u64(at + 8), 0};
        // dataSize never exceeds the file's size, so this subtraction cannot go below zero and the
        // sum below cannot wrap.
        if (range.size > bytes.size() - dataSize)
            fail("64-bit memory ranges hold more bytes than the file (" + std::to_string(bytes.size()) + " bytes)");
        // With dataRva 1000 and sizes 4096 and 8192, the ranges get the RVAs 1000 and 5096.
        range.rva = dataRva + dataSize;  // may wrap only when the check below fails
        dataSize += range.size;
        dump.memory.push_back(range);
    }
    // One check covers all the ranges because they are contiguous. If it fails, the ranges already
    // appended are lost with the dump.
    bytes.require(dataRva, dataSize, [] { return std::string("data of the 64-bit memory ranges"); });
}

// A fixed-size stream must hold its record; later versions of a record may be
// longer, which the "at least" of the message says.
void requireStreamSize(const StreamEntry& stream, uint32_t needed, bool mayBeLonger) {
    // mayBeLonger changes only the wording of the message: a longer stream passes either way.
    if (stream.size < needed)
        fail(streamLabel(stream) + " is " + std::to_string(stream.size) + " bytes long, expected " +
             (mayBeLonger ? "at least " : "") + std::to_string(needed));
}

// Fills the exception from a fixed 168-byte record: the parameters begin at offset 40 and the
// context's location is at 160.
void parseException(const Bytes& bytes, const StreamEntry& stream, MinidumpFile& dump) {
    requireStreamSize(stream, ExceptionStreamSize, false);
    uint64_t at = stream.rva;
    ExceptionInfo info{};
    info.threadId = bytes.u32(at);
    info.code = bytes.u32(at + 8);
    info.flags = bytes.u32(at + 12);
    info.address = bytes.u64(at + 24);
    uint32_t parameterCount = bytes.u32(at + 32);
    // Without this limit a larger count would read the context's location, and then bytes beyond
    // the stream, as parameters.
    if (parameterCount > MaximumExceptionParameters)
        fail("exception record claims " + std::to_string(parameterCount) + " parameters, at most " +
             std::to_string(MaximumExceptionParameters) + " fit");
    for (uint32_t i = 0; i < parameterCount; ++i) info.parameters.push_back(bytes.u64(at + 40 + 8 * i));
    requireLocation(bytes, at + 160, [] { return std::string("context of the exception thread"); });
    info.context = parseContext(bytes, at + 160);
    dump.exception = std::move(info);
}

void parseSystemInfo(const Bytes& bytes, const StreamEntry& stream, MinidumpFile& dump) {
    requireStreamSize(stream, SystemInfoStreamSize, true);
    uint64_t at = stream.rva;
    SystemInfo info{};
    info.processorArchitecture = bytes.u16(at);
    info.processorLevel = bytes.u16(at + 2);
    info.processorRevision = bytes.u16(at + 4);
    info.numberOfProcessors = bytes.u8(at + 6);
    info.productType = bytes.u8(at + 7);
    info.majorVersion = bytes.u32(at + 8);
    info.minorVersion = bytes.u32(at + 12);
    info.buildNumber = bytes.u32(at + 16);
    info.platformId = bytes.u32(at + 20);
    info.suiteMask = bytes.u16(at + 28);
    // The service-pack text is a MINIDUMP_STRING; a writer may leave it out (RVA 0).
    uint32_t textRva = bytes.u32(at + 24);
    // An RVA of 0 would otherwise be followed into the file's header.
    if (textRva != 0) {
        bytes.require(textRva, 4, [] { return std::string("service-pack text length"); });
        // Clears the lowest bit, so a length of 5 reads 4 bytes, that is two whole UTF-16 units.
        // An odd length here is not an error, as it is for a module's name.
        uint32_t textBytes = bytes.u32(textRva) & ~1u;
        bytes.require(uint64_t(textRva) + 4, textBytes, [] { return std::string("service-pack text"); });
        appendUtf16(info.servicePack, bytes, uint64_t(textRva) + 4, textBytes / 2, true);
    }
    dump.systemInfo = std::move(info);
}

void parseMiscInfo(const Bytes& bytes, const StreamEntry& stream, MinidumpFile& dump) {
    requireStreamSize(stream, MiscInfoStreamSize, true);
    uint64_t at = stream.rva;
    // The first four bytes are skipped. flags1 tells which of the other values the writer filled
    // in; they are copied whatever it says, so a user of them must look at it.
    dump.miscInfo =
        MiscInfo{bytes.u32(at + 4), bytes.u32(at + 8), bytes.u32(at + 12), bytes.u32(at + 16), bytes.u32(at + 20)};
}

void parseThreadIds(const Bytes& bytes, const StreamEntry& stream, MinidumpFile& dump) {
    requireStreamSize(stream, ThreadIdsStreamSize, false);
    dump.threadIds = ThreadIdsStream{bytes.u32(stream.rva), bytes.u32(stream.rva + 4), bytes.u32(stream.rva + 8)};
}

// Three texts of 128 UTF-16 units take 256 bytes each, which puts the line at 768 and the type at
// 772 and ends the record at 776.
void parseAssertion(const Bytes& bytes, const StreamEntry& stream, MinidumpFile& dump) {
    requireStreamSize(stream, AssertionStreamSize, false);
    AssertionStream assertion{};
    // Each text fills its field when it has no terminator.
    appendUtf16(assertion.expression, bytes, stream.rva, AssertionTextLength, true);
    appendUtf16(assertion.function, bytes, stream.rva + 256, AssertionTextLength, true);
    appendUtf16(assertion.file, bytes, stream.rva + 512, AssertionTextLength, true);
    assertion.line = bytes.u32(stream.rva + 768);
    assertion.type = bytes.u32(stream.rva + 772);
    dump.assertion = std::move(assertion);
}

struct FileCloser {
    // unique_ptr does not call its deleter for a null pointer, so fclose is never given one.
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Searches the directory, so it also finds streams whose content is not parsed.
bool MinidumpFile::hasStream(uint32_t type) const {
    for (const StreamEntry& stream : streams)
        if (stream.type == type) return true;
    return false;
}

// Looks the address up in an index sorted by base. The index is rebuilt when the address or length
// of the modules array differs from what was noted; a copied dump has its own array and so makes
// its own index. Changing a module's base or size in place is not noticed.
const ModuleEntry* MinidumpFile::moduleAt(uint64_t address) const {
    // A stack scan asks for every word it reads: a binary search keeps a
    // list of many modules from making that slow.
    if (moduleIndexOf_ != modules.data() || moduleIndexCount_ != modules.size()) {
        std::vector<const ModuleEntry*> byBase;
        byBase.reserve(modules.size());
        // An empty module holds no address, and leaving it out keeps it from standing in front of
        // a real one.
        for (const ModuleEntry& module : modules)
            if (module.size != 0) byBase.push_back(&module);
        // A stable sort, so that of modules with the same base the first in the dump's list is the
        // one taken.
        std::stable_sort(byBase.begin(), byBase.end(),
                         [](const ModuleEntry* a, const ModuleEntry* b) { return a->base < b->base; });
        moduleIndex_.clear();
        uint64_t end = 0;  // of the modules taken so far
        for (const ModuleEntry* module : byBase) {
            // A module that starts inside one already taken is left out whole. After one at 0x1000
            // of size 0x3000, end is 0x4000 and a module at 0x2000 is dropped.
            if (!moduleIndex_.empty() && module->base < end) continue;
            moduleIndex_.push_back(module);
            end = module->base + module->size;
            // The sum wrapped, so the module is treated as reaching the top of the address space;
            // a small end would let overlapping modules in.
            if (end < module->base) end = UINT64_MAX;
        }
        moduleIndexOf_ = modules.data();
        moduleIndexCount_ = modules.size();
    }
    // Finds the first module that starts above the address. As the indexed modules do not overlap,
    // only the one before it can hold the address.
    auto next = std::upper_bound(moduleIndex_.begin(), moduleIndex_.end(), address,
                                 [](uint64_t value, const ModuleEntry* module) { return value < module->base; });
    if (next == moduleIndex_.begin()) return nullptr;
    const ModuleEntry* module = *(next - 1);
    // The base is not above the address here, so the difference is a true offset, and no end
    // address that could wrap is needed.
    return address - module->base < module->size ? module : nullptr;
}

// Gives the first thread with this id. The pointer leads into threads and is good only while that
// vector is unchanged.
const ThreadEntry* MinidumpFile::thread(uint32_t threadId) const {
    for (const ThreadEntry& entry : threads)
        if (entry.threadId == threadId) return &entry;
    return nullptr;
}

// Returns a copy, which is empty when the thread has no stack bytes or content does not hold them.
std::vector<uint8_t> MinidumpFile::stackBytes(const ThreadEntry& entry) const {
    // The parser has checked that the stack lies in the file.
    if (entry.stackSize == 0 || uint64_t(entry.stackRva) + entry.stackSize > content.size()) return {};
    return std::vector<uint8_t>(content.begin() + entry.stackRva, content.begin() + entry.stackRva + entry.stackSize);
}

const char* amd64RegisterName(size_t index) {
    static const char* const names[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                          "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    return index < 16 ? names[index] : "?";
}

bool MinidumpFile::coversAddress(uint64_t address) const {
    // Subtracting instead of computing an end keeps a range at the top of the address space
    // working: 0xFFFFFFFFFFFFF000 + 0x1000 would wrap to 0.
    for (const MemoryRange& range : memory)
        if (address >= range.start && address - range.start < range.size) return true;
    return false;
}

namespace {

// Fills everything except content, which the parseMinidump overloads add. Nothing in the result
// points into data.
MinidumpFile parseStreams(const uint8_t* data, size_t size) {
    if (data == nullptr && size != 0) throw FormatError("corrupt or truncated minidump: no data");
    Bytes bytes(data, size);
    // Must come before the header is read, since those reads are unchecked. It also turns away a
    // null pointer with size 0.
    if (size < HeaderSize)
        fail("the file has " + std::to_string(size) + " bytes, fewer than the " + std::to_string(HeaderSize) +
             "-byte header");

    MinidumpFile dump;
    dump.fileSize = size;
    dump.signature = bytes.u32(0);
    if (dump.signature != Signature)
        fail("bad signature " + hex(dump.signature) + ", expected " + hex(Signature) + " (\"MDMP\")");
    dump.version = bytes.u32(4);
    dump.streamCount = bytes.u32(8);
    dump.streamDirectoryRva = bytes.u32(12);
    dump.checksum = bytes.u32(16);
    dump.timeDateStamp = bytes.u32(20);
    dump.flags = bytes.u64(24);

    // The product is made in 64 bits, and the check bounds streamCount before it is used to
    // reserve space.
    bytes.require(dump.streamDirectoryRva, dump.streamCount * DirectoryEntrySize,
                  [&] { return "stream directory of " + std::to_string(dump.streamCount) + " entries"; });
    dump.streams.reserve(dump.streamCount);
    for (uint32_t i = 0; i < dump.streamCount; ++i) {
        uint64_t at = dump.streamDirectoryRva + i * DirectoryEntrySize;
        StreamEntry stream{bytes.u32(at), bytes.u32(at + 4), bytes.u32(at + 8)};
        // Applies to streams of every type, parsed or not, and lets the parsers read within
        // stream.size without another check. An empty stream too must have an RVA within the file.
        bytes.require(stream.rva, stream.size, [&stream] { return streamLabel(stream); });
        dump.streams.push_back(stream);
    }

    // The first stream of each type counts, as for the system's own reader.
    bool seenThreads = false, seenModules = false, seenMemory = false, seenMemory64 = false, seenException = false;
    // A second pass, so the whole directory is known to be sound before a stream is parsed.
    for (const StreamEntry& stream : dump.streams) {
        switch (stream.type) {
        case ThreadListStreamType:
            // A flag is needed because an empty first list leaves the vector empty, and a second
            // list would then be taken by mistake.
            if (!seenThreads) parseThreads(bytes, stream, dump);
            seenThreads = true;
            break;
        case ModuleListStreamType:
            if (!seenModules) parseModules(bytes, stream, dump);
            seenModules = true;
            break;
        case MemoryListStreamType:
            if (!seenMemory) parseMemoryList(bytes, stream, dump);
            seenMemory = true;
            break;
        case Memory64ListStreamType:
            if (!seenMemory64) parseMemory64List(bytes, stream, dump);
            seenMemory64 = true;
            break;
        case ExceptionStreamType:
            if (!seenException) parseException(bytes, stream, dump);
            seenException = true;
            break;
        case ThreadIdsStreamType:
            // No flag is needed: the optional is set once the first such stream has been parsed.
            if (!dump.threadIds) parseThreadIds(bytes, stream, dump);
            break;
        case SystemInfoStreamType:
            if (!dump.systemInfo) parseSystemInfo(bytes, stream, dump);
            break;
        case MiscInfoStreamType:
            if (!dump.miscInfo) parseMiscInfo(bytes, stream, dump);
            break;
        case AssertionStreamType:
            if (!dump.assertion) parseAssertion(bytes, stream, dump);
            break;
        // Other types are left alone but stay listed in dump.streams.
        default: break;
        }
    }
    return dump;
}

}  // namespace

MinidumpFile parseMinidump(const uint8_t* data, size_t size) {
    MinidumpFile dump = parseStreams(data, size);
    // Copies only after parsing, so a corrupt input costs no copy.
    dump.content.assign(data, data + size);
    return dump;
}

MinidumpFile parseMinidump(std::vector<uint8_t>&& content) {
    MinidumpFile dump = parseStreams(content.data(), content.size());
    // Moved only after parsing has finished reading it. If parsing throws, the caller's vector
    // still has its bytes.
    dump.content = std::move(content);
    return dump;
}

std::vector<uint8_t> readFileContent(const std::wstring& path) {
#ifdef _WIN32
    std::unique_ptr<std::FILE, FileCloser> file(_wfopen(path.c_str(), L"rb"));
#else
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(toUtf8(path).c_str(), "rb"));
#endif
    if (!file) throw std::runtime_error("cannot open " + toUtf8(path) + ": " + std::strerror(errno));
    // Read in chunks rather than trusting a size query, so a file that changes
    // while it is read still gives exactly the bytes that were read.
    std::vector<uint8_t> content;
    uint8_t chunk[64 * 1024];
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        // Comes before the test for the end so that the last, partly filled chunk is kept: 100000
        // bytes arrive as 65536 and then 34464.
        content.insert(content.end(), chunk, chunk + got);
        if (got < sizeof chunk) break;
    }
    // A short read means either the end or an error. Without this test a failed read would pass
    // for a shorter file.
    if (std::ferror(file.get())) throw std::runtime_error("cannot read " + toUtf8(path) + ": " + std::strerror(errno));
    return content;
}

MinidumpFile readMinidumpFile(const std::wstring& path) { return parseMinidump(readFileContent(path)); }

const char* streamTypeName(uint32_t type) {
    // The index is the stream type, so the order must not change and a new name goes at the end.
    static const char* const names[] = {
        "UnusedStream",
        "ReservedStream0",
        "ReservedStream1",
        "ThreadListStream",
        "ModuleListStream",
        "MemoryListStream",
        "ExceptionStream",
        "SystemInfoStream",
        "ThreadExListStream",
        "Memory64ListStream",
        "CommentStreamA",
        "CommentStreamW",
        "HandleDataStream",
        "FunctionTableStream",
        "UnloadedModuleListStream",
        "MiscInfoStream",
        "MemoryInfoListStream",
        "ThreadInfoListStream",
        "HandleOperationListStream",
        "TokenStream",
        "JavaScriptDataStream",
        "SystemMemoryInfoStream",
        "ProcessVmCountersStream",
        "IptTraceStream",
        "ThreadNamesStream",
    };
    // The types below are too far apart for the table.
    if (type < sizeof names / sizeof names[0]) return names[type];
    switch (type) {
    case ThreadIdsStreamType: return "ZefrThreadIdsStream";
    case AssertionStreamType: return "ZefrAssertionStream";
    case 0xFFFF: return "LastReservedStream";
    default: return nullptr;
    }
}

std::string toUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        // Joins a pair where wchar_t has 16 bits. With 32 bits a character is already whole.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            uint32_t low = static_cast<uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Reached by surrogates without a partner, whatever the width of wchar_t, and by values
        // beyond Unicode.
        if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // U+00E9 becomes C3 A9: its top bits, 3, go into the lead byte and its low six, 0x29,
            // into the next.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::wstring fromUtf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    auto append = [&out](uint32_t c) {
        if (sizeof(wchar_t) == 2 && c >= 0x10000) {
            // The reverse of the joining in toUtf8: 0x1F600 leaves 0xF600, which splits into D83D
            // and DE00.
            out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    };
    for (size_t i = 0; i < text.size();) {
        // char may be signed, and the shifts and comparisons below need a value from 0 to 255.
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the length of the sequence. 0 marks a byte that cannot
        // start one, such as a continuation byte.
        const size_t length = lead < 0x80         ? 1
                              : (lead >> 5) == 6  ? 2
                              : (lead >> 4) == 14 ? 3
                              : (lead >> 3) == 30 ? 4
                                                  : 0;
        uint32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        // Also keeps the loop below from reading past the end when the text stops inside a
        // sequence.
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are no UTF-8.
        static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 80 yields 0 from two bytes, below the smallest two-byte value 0x80, so it is refused
        // as overlong.
        if (valid && (c < smallest[length] || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)) valid = false;
        append(valid ? c : 0xFFFD);
        // After a bad sequence only one byte is skipped, so a good character behind it is not
        // lost: E2 82 41 gives U+FFFD twice and then "A".
        i += valid ? length : 1;
    }
    return out;
}

}  // namespace minidump
