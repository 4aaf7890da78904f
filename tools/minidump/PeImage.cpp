/*
 * Reads x64 PE32+ images through a byte source, fetching ranges on demand instead of loading the
 * whole file. Parsing checks the headers, builds the section list with an index sorted by address,
 * then finds the function table, exports, debug link and CodeView record; the address lookups
 * depend on that index and on the header size, so both are set first. Two paths turn an RVA into
 * bytes: one gives memory as the loader would lay it out, with zeros past the file data, the other
 * counts table entries the file really holds. Symbol listings are built anew at each call and stop
 * at fixed limits. A CRC-32 and a whole-file reader complete the code.
 */
#include "tools/minidump/PeImage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tools/minidump/LittleEndian.h"
#include "tools/minidump/MinidumpFile.h"

namespace minidump {
namespace {

constexpr uint16_t MachineAmd64 = 0x8664;
constexpr uint16_t Pe32PlusMagic = 0x20B;
constexpr uint32_t ExportDirectoryIndex = 0;
constexpr uint32_t ExceptionDirectoryIndex = 3;
constexpr uint32_t DebugDirectoryIndex = 6;
constexpr uint32_t DebugEntrySize = 28;
constexpr uint32_t CodeViewDebugType = 2;
constexpr uint64_t SectionHeaderSize = 40;
constexpr uint64_t CoffSymbolSize = 18;
constexpr uint64_t RuntimeFunctionSize = 12;
constexpr uint64_t ExportDirectorySize = 40;
constexpr uint32_t SectionContainsCode = 0x20;
constexpr uint32_t SectionExecutable = 0x20000000;
// The derived type "function" (2) sits above the four bits of the base type: 2 << 4 = 0x20.
constexpr uint16_t CoffFunctionType = 0x20;
constexpr uint8_t CoffExternalClass = 2;
constexpr uint8_t CoffStaticClass = 3;
// Image, debug and PDB files larger than this are not read whole.
constexpr uint64_t MaximumImageFileSize = uint64_t(4) << 30;
// Names longer than this are not names a compiler writes.
constexpr size_t MaximumNameLength = 4096;
// The symbol table is read this many records at a time.
constexpr uint64_t SymbolsPerRead = 4096;

// The headers that say what the file is, read before anything else.
struct Headers {
    // File offset of the PE signature. The COFF header starts 4 bytes after it and the optional
    // header 24 bytes after it.
    uint64_t peOffset = 0;
    uint16_t sectionCount = 0, optionalSize = 0;
    uint32_t timeDateStamp = 0, symbolTableOffset = 0, symbolCount = 0;
    // Holds at least 112 bytes once readHeaders() has succeeded, so the fixed fields can be loaded
    // without another length check.
    std::vector<uint8_t> optional;
};

// Accepts x64 PE32+ files alone and returns nullopt for the rest, including files too short for
// their own headers. The section table is not looked at here.
std::optional<Headers> readHeaders(const ByteSource& bytes) {
    uint8_t dos[64];
    if (!bytes.read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
    Headers headers;
    headers.peOffset = loadU32(dos + 0x3C);
    uint8_t file[24];
    // These 24 bytes are the 4-byte signature and the 20-byte COFF header, so each COFF field is
    // found 4 bytes beyond its offset in that header.
    if (!bytes.read(headers.peOffset, file, sizeof file) || std::memcmp(file, "PE\0\0", 4) != 0 ||
        loadU16(file + 4) != MachineAmd64)
        return std::nullopt;
    headers.sectionCount = loadU16(file + 6);
    headers.timeDateStamp = loadU32(file + 8);
    headers.symbolTableOffset = loadU32(file + 12);
    headers.symbolCount = loadU32(file + 16);
    headers.optionalSize = loadU16(file + 20);
    // 112 bytes is where the data directories of a PE32+ optional header begin. The last fixed
    // field, the directory count at 108, ends exactly there.
    if (headers.optionalSize < 112) return std::nullopt;
    headers.optional.resize(headers.optionalSize);
    if (!bytes.read(headers.peOffset + 24, headers.optional.data(), headers.optional.size()) ||
        loadU16(headers.optional.data()) != Pe32PlusMagic)
        return std::nullopt;
    return headers;
}

}  // namespace

std::optional<PeImage> PeImage::parse(std::vector<uint8_t> bytes) { return parse(bytesInMemory(std::move(bytes))); }

// Compares the time stamp and image size from the headers before parsing, so a file of another
// build is turned down after a few small reads. A match has its headers read a second time by
// parse().
std::optional<PeImage> PeImage::openMatching(const std::wstring& path, uint32_t sizeOfImage, uint32_t timeDateStamp) {
    std::shared_ptr<const ByteSource> bytes = openFileBytes(path);
    if (!bytes) return std::nullopt;
    std::optional<Headers> headers = readHeaders(*bytes);
    if (!headers || headers->timeDateStamp != timeDateStamp || loadU32(headers->optional.data() + 56) != sizeOfImage)
        return std::nullopt;
    return parse(std::move(bytes));
}

std::optional<PeImage> PeImage::parse(std::shared_ptr<const ByteSource> bytes) {
    if (!bytes) return std::nullopt;
    std::optional<Headers> headers = readHeaders(*bytes);
    if (!headers) return std::nullopt;
    PeImage image;
    // The image takes the source over before anything is read through it, because entriesInFile(),
    // read() and the other members use bytes_. The parameter is empty from here on, hence the
    // reference to the member's object.
    image.bytes_ = std::move(bytes);
    const ByteSource& source = *image.bytes_;
    const uint8_t* optional = headers->optional.data();
    const uint16_t optionalSize = headers->optionalSize;
    image.timeDateStamp_ = headers->timeDateStamp;
    image.symbolTableOffset_ = headers->symbolTableOffset;
    image.symbolCount_ = headers->symbolCount;
    image.sizeOfImage_ = loadU32(optional + 56);
    image.sizeOfHeaders_ = loadU32(optional + 60);
    const uint32_t directoryCount = loadU32(optional + 108);
    // A directory counts when both the stated count and the optional header's size cover it: index
    // 6 needs 112 + 48 + 8 = 168 bytes. Otherwise address and size stay 0, and the steps below
    // find no entries.
    auto directory = [&](uint32_t index, uint32_t& rva, uint32_t& size) {
        rva = size = 0;
        if (index < directoryCount && 112 + 8 * uint64_t(index) + 8 <= optionalSize) {
            rva = loadU32(optional + 112 + 8 * index);
            size = loadU32(optional + 116 + 8 * index);
        }
    };
    // The table follows the optional header at its stated size, not at a fixed offset. The count
    // has 16 bits, which keeps this allocation below 3 MB.
    std::vector<uint8_t> sectionTable(headers->sectionCount * SectionHeaderSize);
    if (!source.read(headers->peOffset + 24 + optionalSize, sectionTable.data(), sectionTable.size()))
        return std::nullopt;
    image.sections_.reserve(headers->sectionCount);
    for (uint16_t i = 0; i < headers->sectionCount; ++i) {
        const uint8_t* s = sectionTable.data() + i * SectionHeaderSize;
        ImageSection section;
        // A name of exactly 8 characters has no terminator, so the length is bounded by the field.
        section.name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
        section.virtualSize = loadU32(s + 8);
        section.virtualAddress = loadU32(s + 12);
        section.rawSize = loadU32(s + 16);
        section.rawOffset = loadU32(s + 20);
        section.characteristics = loadU32(s + 36);
        image.sections_.push_back(section);
    }
    // Long section names ("/123") are offsets into the COFF string table.
    for (ImageSection& section : image.sections_) {
        if (section.name.size() < 2 || section.name[0] != '/') continue;
        const uint64_t offset = std::strtoull(section.name.c_str() + 1, nullptr, 10);
        // The string table starts right after the 18-byte symbol records. With the symbols at 1000
        // and 10 of them, "/4" is read at 1000 + 180 + 4 = 1184.
        const uint64_t strings = image.symbolTableOffset_ + uint64_t(image.symbolCount_) * CoffSymbolSize;
        // Keeps the sum below from wrapping in 64 bits. The section then goes on under its short
        // "/..." name, as it does when no text is found.
        if (offset > UINT32_MAX) continue;
        std::string name = readTerminatedText(source, strings + offset, MaximumNameLength);
        if (!name.empty()) section.name = std::move(name);
    }
    // The order is kept as indices so that sections_ stays in file order: COFF symbols refer to
    // sections by their position in it.
    image.sectionOrder_.resize(image.sections_.size());
    for (uint32_t i = 0; i < image.sectionOrder_.size(); ++i) image.sectionOrder_[i] = i;
    std::stable_sort(image.sectionOrder_.begin(), image.sectionOrder_.end(), [&](uint32_t a, uint32_t b) {
        return image.sections_[a].virtualAddress < image.sections_[b].virtualAddress;
    });

    // From here on RVAs are resolved, which needs sectionOrder_, sizeOfHeaders_ and bytes_ in
    // place.
    directory(ExceptionDirectoryIndex, image.exceptionRva_, image.exceptionSize_);
    // Counts the whole entries present in the file, which may be fewer than the directory states.
    // functionAt() and functions() rely on this bound.
    image.functionCount_ = image.entriesInFile(image.exceptionRva_, image.exceptionSize_ / RuntimeFunctionSize,
                                               RuntimeFunctionSize, image.functionTableOffset_);
    directory(ExportDirectoryIndex, image.exportRva_, image.exportSize_);
    // Has to follow the resolving of long names: ".gnu_debuglink" has 14 characters and does not
    // fit the 8-byte field.
    image.readDebugLink();
    uint32_t rva = 0, size = 0;
    directory(DebugDirectoryIndex, rva, size);
    image.readCodeView(rva, size);
    return image;
}

const ImageSection* PeImage::sectionAt(uint32_t rva) const {
    // Sections follow each other without overlapping, as the loader needs
    // them: the one that starts last at or below the RVA is the only one
    // that can hold it.
    auto next = std::upper_bound(sectionOrder_.begin(), sectionOrder_.end(), rva, [&](uint32_t value, uint32_t index) {
        return value < sections_[index].virtualAddress;
    });
    // The RVA lies below the first section, or there are no sections.
    if (next == sectionOrder_.begin()) return nullptr;
    const ImageSection& section = sections_[*(next - 1)];
    // The larger size counts, so padding in the file and zero-filled memory both belong to the
    // section. With address 0x1000, virtual size 0x500 and raw size 0x600, 0x15FF is inside and
    // 0x1600 is not. The subtraction cannot wrap, as the section starts at or below the RVA.
    const uint32_t extent = std::max(section.virtualSize, section.rawSize);
    return rva - section.virtualAddress < extent ? &section : nullptr;
}

// Returns how many of the count entries from the RVA on lie whole in the file within one section
// or the headers, and sets offset to the first. With 30 bytes left and entries of 12, the answer
// is 2. Use offset only when the result is not 0.
uint64_t PeImage::entriesInFile(uint32_t rva, uint64_t count, uint64_t entrySize, uint64_t& offset) const {
    if (count == 0 || entrySize == 0) return 0;
    uint64_t available = 0;
    // Headers are mapped at the start of the image, so there an RVA is also the file offset.
    if (rva < sizeOfHeaders_) {
        offset = rva;
        available = sizeOfHeaders_ - rva;
    } else {
        const ImageSection* section = sectionAt(rva);
        const uint32_t inSection = section ? rva - section->virtualAddress : 0;
        // Past the raw size the section exists in memory alone, so there is no file offset to
        // give.
        if (!section || inSection >= section->rawSize) return 0;
        offset = uint64_t(section->rawOffset) + inSection;
        available = section->rawSize - inSection;
    }
    const uint64_t fileSize = bytes_->size();
    // A section may state more data than the file has. Comparing the offset first keeps the
    // subtraction from wrapping.
    available = offset >= fileSize ? 0 : std::min(available, fileSize - offset);
    return std::min(count, available / entrySize);
}

// Treats the range as a single entry of this size, so the result is all or nothing: a range whose
// tail is not in the file gives nullopt.
std::optional<uint64_t> PeImage::fileOffsetOf(uint32_t rva, uint64_t size) const {
    uint64_t offset = 0;
    if (size == 0 || entriesInFile(rva, 1, size, offset) != 1) return std::nullopt;
    return offset;
}

// Copies piece by piece, so a range may run from the headers into a section or across adjoining
// sections. A gap between them makes it fail, and out may then be partly written. A size of 0
// succeeds at any RVA.
bool PeImage::read(uint32_t rva, void* out, size_t size) const {
    uint8_t* target = static_cast<uint8_t*>(out);
    while (size > 0) {
        if (rva < sizeOfHeaders_) {
            const size_t part = std::min<size_t>(size, sizeOfHeaders_ - rva);
            if (!bytes_->read(rva, target, part)) return false;
            target += part, size -= part, rva += static_cast<uint32_t>(part);
            continue;
        }
        const ImageSection* section = sectionAt(rva);
        if (!section) return false;
        const uint32_t inSection = rva - section->virtualAddress;
        const uint32_t extent = std::max(section->virtualSize, section->rawSize);
        // At least 1, since sectionAt() places the RVA inside the extent; the loop therefore
        // advances each time.
        const size_t part = std::min<size_t>(size, extent - inSection);
        // The section's file data, as far as the file holds it; zeros beyond.
        size_t fromFile = 0;
        if (inSection < section->rawSize) {
            const uint64_t offset = uint64_t(section->rawOffset) + inSection;
            const uint64_t inFile = offset < bytes_->size() ? bytes_->size() - offset : 0;
            // Limited by the request, the section's raw data and the end of the file. For a
            // section at 0x1000 with raw size 0x200 and virtual size 0x1000, reading 0x100 bytes
            // at 0x1180 takes 0x80 from the file and sets 0x80 to zero.
            fromFile = static_cast<size_t>(std::min<uint64_t>({part, section->rawSize - inSection, inFile}));
            if (fromFile != 0 && !bytes_->read(offset, target, fromFile)) return false;
        }
        std::memset(target + fromFile, 0, part - fromFile);
        target += part, size -= part;
        // Stepping past the last 32-bit address would wrap the RVA to 0 and go on in the headers.
        // The read ends here instead and succeeds if nothing was left to copy.
        if (uint64_t(rva) + part > UINT32_MAX) return size == 0;
        rva += static_cast<uint32_t>(part);
    }
    return true;
}

bool PeImage::isCode(uint32_t rva) const {
    const ImageSection* section = sectionAt(rva);
    return section && (section->characteristics & (SectionContainsCode | SectionExecutable)) != 0;
}

// The index is not checked against functionCount_; callers keep it below that.
bool PeImage::readEntry(uint64_t fileOffset, uint64_t index, RuntimeFunction& entry) const {
    uint8_t raw[RuntimeFunctionSize];
    if (!bytes_->read(fileOffset + index * RuntimeFunctionSize, raw, sizeof raw)) return false;
    entry = {loadU32(raw), loadU32(raw + 4), loadU32(raw + 8)};
    return true;
}

// Binary search straight in the file, about 20 entry reads for a million functions. It needs the
// table sorted by start address, as the x64 format requires; functions() sorts for itself.
std::optional<RuntimeFunction> PeImage::functionAt(uint32_t rva) const {
    // The last entry that starts at or below the RVA.
    uint64_t low = 0, high = functionCount_;
    RuntimeFunction entry;
    // Entries before low begin at or below the RVA, those from high on begin above it. With starts
    // 0x1000, 0x1040 and 0x1100, RVA 0x1050 ends at low = 2, and the candidate is entry 1.
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (!readEntry(functionTableOffset_, middle, entry)) return std::nullopt;
        if (entry.begin <= rva)
            low = middle + 1;
        else
            high = middle;
    }
    // The candidate is read again because the last entry probed may be a different one. A low of 0
    // means that the RVA precedes the first function.
    if (low == 0 || !readEntry(functionTableOffset_, low - 1, entry)) return std::nullopt;
    // The end is exclusive. An RVA between two entries has no result, as happens in leaf
    // functions, which need no entry on x64.
    if (entry.begin >= entry.end || rva >= entry.end) return std::nullopt;
    return entry;
}

// Reads the table in one go, up to MaximumListedFunctions entries, and gives an empty list if that
// read fails. Entries with an empty or reversed range are dropped.
std::vector<RuntimeFunction> PeImage::functions() const {
    const uint64_t count = std::min<uint64_t>(functionCount_, MaximumListedFunctions);
    std::vector<uint8_t> raw(static_cast<size_t>(count * RuntimeFunctionSize));
    std::vector<RuntimeFunction> functions;
    if (raw.empty() || !bytes_->read(functionTableOffset_, raw.data(), raw.size())) return functions;
    functions.reserve(static_cast<size_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = raw.data() + i * RuntimeFunctionSize;
        RuntimeFunction function{loadU32(entry), loadU32(entry + 4), loadU32(entry + 8)};
        if (function.begin < function.end) functions.push_back(function);
    }
    std::sort(functions.begin(), functions.end(),
              [](const RuntimeFunction& a, const RuntimeFunction& b) { return a.begin < b.begin; });
    return functions;
}

// Entry i of the name table pairs with entry i of the ordinal table, whose value is an index into
// the address table, without the ordinal base. Functions exported by ordinal alone are not listed;
// one with several names appears once for each.
std::vector<ImageSymbol> PeImage::exports() const {
    std::vector<ImageSymbol> symbols;
    uint8_t directory[ExportDirectorySize];
    if (exportSize_ < sizeof directory || !read(exportRva_, directory, sizeof directory)) return symbols;
    const uint32_t functionCount = loadU32(directory + 20);
    const uint32_t nameCount = loadU32(directory + 24);
    const uint32_t functionsRva = loadU32(directory + 28);
    const uint32_t namesRva = loadU32(directory + 32);
    const uint32_t ordinalsRva = loadU32(directory + 36);
    // The three tables count only as far as the file holds them.
    uint64_t namesAt = 0, ordinalsAt = 0, functionsAt = 0;
    // Names and ordinals are parallel, so the shorter of the two tables decides how many pairs can
    // be used.
    const uint64_t names =
        std::min(entriesInFile(namesRva, std::min<uint64_t>(nameCount, MaximumExportNames), 4, namesAt),
                 entriesInFile(ordinalsRva, nameCount, 2, ordinalsAt));
    const uint64_t functions =
        entriesInFile(functionsRva, std::min<uint64_t>(functionCount, MaximumExportNames), 4, functionsAt);
    std::vector<uint8_t> nameTable(static_cast<size_t>(4 * names)), ordinalTable(static_cast<size_t>(2 * names)),
        functionTable(static_cast<size_t>(4 * functions));
    if (names == 0 || functions == 0 || !bytes_->read(namesAt, nameTable.data(), nameTable.size()) ||
        !bytes_->read(ordinalsAt, ordinalTable.data(), ordinalTable.size()) ||
        !bytes_->read(functionsAt, functionTable.data(), functionTable.size()))
        return symbols;
    uint64_t nameBytes = 0;
    for (size_t i = 0; i < names; ++i) {
        const uint16_t index = loadU16(&ordinalTable[2 * i]);
        // A bad index costs this one name, not the whole list.
        if (index >= functions) continue;
        const uint32_t target = loadU32(&functionTable[4 * size_t(index)]);
        // A forwarder points into the export directory at a "DLL.Name" text.
        if (target >= exportRva_ && target - exportRva_ < exportSize_) continue;
        uint64_t textAt = 0;
        // Counting entries of one byte gives the room up to the end of the file data around the
        // name, so the text is not read beyond it.
        const uint64_t room = entriesInFile(loadU32(&nameTable[4 * i]), MaximumNameLength, 1, textAt);
        std::string name = room == 0 ? std::string() : readTerminatedText(*bytes_, textAt, static_cast<size_t>(room));
        if (name.empty()) continue;
        nameBytes += name.size();
        // Many table entries may point at the same long text, so the table's size does not bound
        // the memory: a million names of 4096 bytes would take about 4 GB. What was gathered so
        // far is returned.
        if (nameBytes > MaximumNameBytesPerTable) break;
        symbols.push_back({target, std::move(name)});
    }
    return symbols;
}

std::vector<ImageSymbol> PeImage::coffFunctions() const {
    std::vector<ImageSymbol> symbols, untyped;
    const uint64_t tableBytes = uint64_t(symbolCount_) * CoffSymbolSize;
    const uint64_t fileSize = bytes_->size();
    // The table has to lie whole in the file, since the string table is found by its end.
    // Subtracting after the first comparison avoids a wrap.
    if (symbolCount_ == 0 || symbolTableOffset_ > fileSize || tableBytes > fileSize - symbolTableOffset_)
        return symbols;
    const uint64_t strings = symbolTableOffset_ + tableBytes;
    // Caps the records visited, while strings above still uses the full count, or long names would
    // be looked up in the wrong place.
    const uint64_t count = std::min<uint64_t>(symbolCount_, MaximumCoffSymbols);
    std::vector<uint8_t> chunk;
    uint64_t chunkStart = 0, nameBytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // A chunk starts at the current record, not at a multiple of 4096, because auxiliaries can
        // carry i past its end: record 4095 with one auxiliary is followed by 4097, where the next
        // chunk begins.
        if (chunk.empty() || i >= chunkStart + SymbolsPerRead) {
            chunkStart = i;
            chunk.resize(static_cast<size_t>(std::min(SymbolsPerRead, count - i) * CoffSymbolSize));
            if (!bytes_->read(symbolTableOffset_ + i * CoffSymbolSize, chunk.data(), chunk.size())) break;
        }
        const uint8_t* s = chunk.data() + (i - chunkStart) * CoffSymbolSize;
        const uint32_t value = loadU32(s + 8);
        // Section numbers count from 1. Zero and negative values mark undefined, absolute and
        // debugging symbols, which have no place in a section, so the sign must be kept.
        const int16_t sectionNumber = static_cast<int16_t>(loadU16(s + 12));
        const uint16_t type = loadU16(s + 14);
        const uint8_t storageClass = s[16];
        const uint8_t auxiliaries = s[17];
        const bool inSection = sectionNumber > 0 && static_cast<size_t>(sectionNumber) <= sections_.size();
        // A symbol in a section of code is a function whatever its type says:
        // routines written in assembly, ___chkstk_ms among them, have type 0.
        const bool inCode = inSection && (sections_[static_cast<size_t>(sectionNumber) - 1].characteristics &
                                          (SectionContainsCode | SectionExecutable)) != 0;
        if ((type == CoffFunctionType || inCode) &&
            (storageClass == CoffExternalClass || storageClass == CoffStaticClass) && inSection) {
            // Four zero bytes mean that the next four are an offset into the string table.
            // Otherwise the name stands in the record itself, up to 8 characters and without a
            // terminator when it has all 8.
            std::string name =
                loadU32(s) == 0
                    ? readTerminatedText(*bytes_, strings + loadU32(s + 4), MaximumNameLength)
                    : std::string(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
            // The value is an offset within the section. The sum is made in 64 bits so that one
            // beyond the 32-bit range is noticed and left out below.
            const uint64_t rva = uint64_t(sections_[static_cast<size_t>(sectionNumber) - 1].virtualAddress) + value;
            nameBytes += name.size();
            if (nameBytes > MaximumNameBytesPerTable) break;
            // Untyped names that begin with a dot are the assembler's own (.text, .file).
            if (!name.empty() && rva <= UINT32_MAX && (type == CoffFunctionType || name[0] != '.'))
                (type == CoffFunctionType ? symbols : untyped).push_back({static_cast<uint32_t>(rva), std::move(name)});
        }
        // Auxiliary records take up symbol slots but have another layout, so they must not be read
        // as symbols. With i = 10 and one auxiliary, the loop goes on at 12.
        i += auxiliaries;
    }
    // Where two share an address, the one typed as a function comes first.
    symbols.insert(symbols.end(), untyped.begin(), untyped.end());
    return symbols;
}

// The first section of that name decides. If its contents do not fit together, debugLink_ and
// debugLinkCrc_ keep their initial values.
void PeImage::readDebugLink() {
    for (const ImageSection& section : sections_) {
        if (section.name != ".gnu_debuglink") continue;
        // The name, its terminator, padding to 4 and the CRC.
        const uint32_t size =
            static_cast<uint32_t>(std::min<uint64_t>({section.rawSize, section.virtualSize, MaximumNameLength + 8}));
        std::vector<uint8_t> data(size);
        if (size == 0 || !bytes_->read(section.rawOffset, data.data(), data.size())) return;
        const size_t length = strnlen(reinterpret_cast<const char*>(data.data()), size);
        // Nine characters put the terminator at 9 and the CRC at 12; eleven put them at 11 and 12.
        // Text without a terminator fails the size check below, as its CRC would lie past the end.
        const size_t crcAt = (length + 4) & ~size_t(3);  // after the terminator, aligned to 4
        if (length == 0 || crcAt + 4 > size) return;
        debugLink_.assign(reinterpret_cast<const char*>(data.data()), length);
        debugLinkCrc_ = loadU32(data.data() + crcAt);
        return;
    }
}

// The first CodeView entry settles the matter: if it is not a readable RSDS record, the search
// ends without trying later ones.
void PeImage::readCodeView(uint32_t rva, uint32_t size) {
    uint8_t entry[DebugEntrySize];
    const uint32_t entries = std::min(size / DebugEntrySize, MaximumDebugEntries);
    for (uint32_t i = 0; i < entries; ++i) {
        if (!read(rva + i * DebugEntrySize, entry, sizeof entry)) return;
        if (loadU32(entry + 12) != CodeViewDebugType) continue;
        const uint32_t length = loadU32(entry + 16), dataRva = loadU32(entry + 20);
        uint8_t header[24];
        // The 24 bytes are the signature (4), the GUID (16) and the age (4); the PDB's path
        // follows them.
        if (length < sizeof header || !read(dataRva, header, sizeof header) || std::memcmp(header, "RSDS", 4) != 0)
            return;
        CodeViewRecord record;
        record.format = "RSDS";
        std::memcpy(record.guid, header + 4, 16);
        record.age = loadU32(header + 20);
        // The path is optional: if it is absent or cannot be read, the record is still kept with
        // its GUID and age, which identify the PDB. Bytes after the terminator are cut off.
        std::vector<char> name(std::min<size_t>(length - sizeof header, MaximumNameLength));
        if (!name.empty() && read(dataRva + static_cast<uint32_t>(sizeof header), name.data(), name.size()))
            record.pdbName.assign(name.data(), strnlen(name.data(), name.size()));
        codeView_ = std::move(record);
        return;
    }
}

std::optional<std::vector<uint8_t>> readWholeFile(const std::wstring& path) {
    // Only a regular file is read, never a device or a pipe, whose reads
    // could block or never end.
    std::shared_ptr<const ByteSource> file = openFileBytes(path);
    if (!file || file->size() > MaximumImageFileSize) return std::nullopt;
    // A file within the size limit can still be more than memory allows, and callers then get
    // nullopt as for an unreadable file.
    try {
        std::vector<uint8_t> bytes(static_cast<size_t>(file->size()));
        if (!file->read(0, bytes.data(), bytes.size())) return std::nullopt;
        return bytes;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

namespace {

// The running CRC-32 register, before and after its final inversion.
uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size) {
    // Built at the first call and shared afterwards; the language makes that initialization safe
    // between threads. Entry i is the register after shifting out the eight bits of i, with the
    // polynomial in reflected form.
    static const auto table = [] {
        std::vector<uint32_t> entries(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[i] = c;
        }
        return entries;
    }();
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace

// The usual CRC-32: the text "123456789" gives 0xCBF43926, and empty input gives 0.
uint32_t crc32(const uint8_t* data, size_t size) { return crc32Update(0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu; }

// Gives the same value as the overload above while holding 1 MiB at a time. The register passes
// from chunk to chunk uninverted, with the inversion applied once at the end. A failed read gives
// nullopt, not the CRC of a part.
std::optional<uint32_t> crc32(const ByteSource& source) {
    std::vector<uint8_t> chunk(size_t(1) << 20);
    uint32_t crc = 0xFFFFFFFFu;
    for (uint64_t at = 0; at < source.size();) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(chunk.size(), source.size() - at));
        if (!source.read(at, chunk.data(), part)) return std::nullopt;
        crc = crc32Update(crc, chunk.data(), part);
        at += part;
    }
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace minidump
