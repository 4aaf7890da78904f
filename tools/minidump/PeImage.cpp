/*
 * Parses an x64 PE32+ image held in memory and answers lookups by RVA. parse() takes over the
 * bytes, fills the section list and then reads the exception, debug link and CodeView data, while
 * exports() and coffFunctions() decode their tables anew on each call. File offsets go through
 * at() and RVAs through read(), which maps them by headers and sections, so the sections have to
 * be in place before a directory is read. Bad headers reject the image; a bad table merely yields
 * fewer results. Two free functions load a file and compute the checksum used by debug links.
 */
#include "tools/minidump/PeImage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/types.h>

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
constexpr uint32_t SectionContainsCode = 0x20;
constexpr uint32_t SectionExecutable = 0x20000000;
constexpr uint16_t CoffFunctionType = 0x20;
constexpr uint8_t CoffExternalClass = 2;
constexpr uint8_t CoffStaticClass = 3;
// Image, debug and PDB files larger than this are not read.
constexpr uint64_t MaximumImageFileSize = uint64_t(4) << 30;
// Names longer than this are not names a compiler writes.
constexpr size_t MaximumNameLength = 4096;

}  // namespace

// Compares the size with what is left after the offset rather than adding the two, so a huge
// offset or size cannot wrap around and pass.
const uint8_t* PeImage::at(uint64_t offset, uint64_t size) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset) return nullptr;
    return bytes_.data() + offset;
}

// The order of steps matters. The bytes move in first because at() looks at them, and the sections
// come before the directories because read() needs them. Long section names are resolved before
// readDebugLink(), whose 14-character section name does not fit the 8-byte header field.
std::optional<PeImage> PeImage::parse(std::vector<uint8_t> bytes) {
    PeImage image;
    image.bytes_ = std::move(bytes);
    const uint8_t* dos = image.at(0, 64);
    if (!dos || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
    uint64_t pe = loadU32(dos + 0x3C);
    // The 4-byte signature and the 20-byte COFF header, checked together so that the fields up to
    // offset 22 can be read directly.
    const uint8_t* header = image.at(pe, 24);
    if (!header || std::memcmp(header, "PE\0\0", 4) != 0 || loadU16(header + 4) != MachineAmd64) return std::nullopt;
    uint16_t sectionCount = loadU16(header + 6);
    image.timeDateStamp_ = loadU32(header + 8);
    image.symbolTableOffset_ = loadU32(header + 12);
    image.symbolCount_ = loadU32(header + 16);
    uint16_t optionalSize = loadU16(header + 20);
    const uint8_t* optional = image.at(pe + 24, optionalSize);
    // The data directories start at 112, so a shorter optional header would lack the fixed fields
    // read below.
    if (!optional || optionalSize < 112 || loadU16(optional) != Pe32PlusMagic) return std::nullopt;
    image.sizeOfImage_ = loadU32(optional + 56);
    image.sizeOfHeaders_ = loadU32(optional + 60);
    uint32_t directoryCount = loadU32(optional + 108);
    // An entry counts only if both the stated directory count and the optional header's size cover
    // it; index 6 needs 112 + 48 + 8 = 168 bytes. Otherwise RVA and size stay zero, which the
    // readers treat as an empty directory.
    auto directory = [&](uint32_t index, uint32_t& rva, uint32_t& size) {
        rva = size = 0;
        if (index < directoryCount && 112 + 8 * uint64_t(index) + 8 <= optionalSize) {
            rva = loadU32(optional + 112 + 8 * index);
            size = loadU32(optional + 116 + 8 * index);
        }
    };
    const uint8_t* sectionTable = image.at(pe + 24 + optionalSize, sectionCount * SectionHeaderSize);
    if (!sectionTable) return std::nullopt;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const uint8_t* s = sectionTable + i * SectionHeaderSize;
        ImageSection section;
        // A name of exactly 8 characters has no terminator, hence the bound.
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
        uint64_t offset = std::strtoull(section.name.c_str() + 1, nullptr, 10);
        // The string table directly follows the symbols. With the symbol table at 4096 and 10
        // symbols it starts at 4096 + 180 = 4276, and "/4" names the text at 4280. If that lies
        // outside the file, the section keeps its short name.
        uint64_t strings = image.symbolTableOffset_ + uint64_t(image.symbolCount_) * CoffSymbolSize;
        const uint8_t* text = image.at(strings + offset, 1);
        if (!text) continue;
        size_t available = image.bytes_.size() - static_cast<size_t>(strings + offset);
        section.name.assign(reinterpret_cast<const char*>(text),
                            strnlen(reinterpret_cast<const char*>(text), std::min(available, MaximumNameLength)));
    }
    uint32_t rva = 0, size = 0;
    directory(ExceptionDirectoryIndex, rva, size);
    image.readExceptionDirectory(rva, size);
    // Only the location is kept here; exports() reads the table when asked.
    directory(ExportDirectoryIndex, image.exportRva_, image.exportSize_);
    image.readDebugLink();
    directory(DebugDirectoryIndex, rva, size);
    image.readCodeView(rva, size);
    return image;
}

// A section reaches as far as the larger of its two sizes: at 0x1000 with virtual size 0x300 and
// raw size 0x400 it holds RVAs up to 0x13FF. If sections overlap, the first in the table wins.
// Gaps and headers outside the sections give nullptr.
const ImageSection* PeImage::sectionAt(uint32_t rva) const {
    for (const ImageSection& section : sections_) {
        uint32_t extent = std::max(section.virtualSize, section.rawSize);
        if (rva >= section.virtualAddress && rva - section.virtualAddress < extent) return &section;
    }
    return nullptr;
}

// Works in parts, since a range may run from the headers into a section or across adjoining
// sections. On failure the parts before the gap have already been written to `out`. A size of zero
// succeeds without checking the RVA.
bool PeImage::read(uint32_t rva, void* out, size_t size) const {
    uint8_t* target = static_cast<uint8_t*>(out);
    while (size > 0) {
        // Headers are mapped at the image's start, so here the RVA is also the file offset.
        if (rva < sizeOfHeaders_) {
            size_t part = std::min<size_t>(size, sizeOfHeaders_ - rva);
            const uint8_t* source = at(rva, part);
            if (!source) return false;
            std::memcpy(target, source, part);
            target += part, size -= part, rva += static_cast<uint32_t>(part);
            continue;
        }
        const ImageSection* section = sectionAt(rva);
        if (!section) return false;
        uint32_t inSection = rva - section->virtualAddress;
        uint32_t extent = std::max(section->virtualSize, section->rawSize);
        size_t part = std::min<size_t>(size, extent - inSection);
        // Goes byte by byte because file data can end inside the part: with raw size 0x200 and
        // virtual size 0x300, 8 bytes from 0x1FC are 4 from the file and 4 zeros. Raw data cut off
        // by the end of the file reads as zeros too, not as a failure.
        for (size_t i = 0; i < part; ++i) {
            uint64_t offset = inSection + i;
            const uint8_t* source = offset < section->rawSize ? at(uint64_t(section->rawOffset) + offset, 1) : nullptr;
            target[i] = source ? *source : 0;
        }
        target += part, size -= part;
        // The next RVA would not fit 32 bits; the read succeeds only if nothing is left to copy.
        if (uint64_t(rva) + part > UINT32_MAX) return size == 0;
        rva += static_cast<uint32_t>(part);
    }
    return true;
}

bool PeImage::isCode(uint32_t rva) const {
    const ImageSection* section = sectionAt(rva);
    return section && (section->characteristics & (SectionContainsCode | SectionExecutable)) != 0;
}

// Bytes after the last whole 12-byte entry are ignored, and the first unreadable entry ends the
// list. Entries with an empty or reversed range are dropped, as they could hold no RVA.
void PeImage::readExceptionDirectory(uint32_t rva, uint32_t size) {
    uint64_t count = size / RuntimeFunctionSize;
    uint8_t entry[RuntimeFunctionSize];
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t entryRva = rva + i * RuntimeFunctionSize;
        if (entryRva > UINT32_MAX || !read(static_cast<uint32_t>(entryRva), entry, sizeof entry)) break;
        RuntimeFunction function{loadU32(entry), loadU32(entry + 4), loadU32(entry + 8)};
        if (function.begin < function.end) functions_.push_back(function);
    }
    // A linker writes them sorted; a damaged image may not, and a lookup
    // needs them so.
    std::sort(functions_.begin(), functions_.end(),
              [](const RuntimeFunction& a, const RuntimeFunction& b) { return a.begin < b.begin; });
}

const RuntimeFunction* PeImage::functionAt(uint32_t rva) const {
    auto next = std::upper_bound(functions_.begin(), functions_.end(), rva,
                                 [](uint32_t value, const RuntimeFunction& f) { return value < f.begin; });
    // Entries may overlap in a damaged image: the nearest start below wins.
    if (next == functions_.begin()) return nullptr;
    // The last entry that starts at or below the RVA. With 0x1000-0x1050 and 0x1100-0x1180, the
    // RVA 0x1060 picks the first and fails its end check, so the gap gives nullptr. Earlier
    // entries are not tried.
    const RuntimeFunction& candidate = *(next - 1);
    return rva < candidate.end ? &candidate : nullptr;
}

// Goes through three arrays: name i has its index at place i of the ordinal array, and that index
// selects the function's RVA. If name 5 has ordinal 2, its address is at functionsRva + 8.
std::vector<ImageSymbol> PeImage::exports() const {
    std::vector<ImageSymbol> symbols;
    uint8_t directory[40];
    if (exportSize_ < sizeof directory || !read(exportRva_, directory, sizeof directory)) return symbols;
    uint32_t functionCount = loadU32(directory + 20);
    uint32_t nameCount = loadU32(directory + 24);
    uint32_t functionsRva = loadU32(directory + 28);
    uint32_t namesRva = loadU32(directory + 32);
    uint32_t ordinalsRva = loadU32(directory + 36);
    for (uint32_t i = 0; i < nameCount; ++i) {
        uint8_t nameRva[4], ordinal[2], functionRva[4];
        // An unreadable name or ordinal array ends the list, whereas a bad index below skips just
        // that name.
        if (!read(namesRva + 4 * i, nameRva, 4) || !read(ordinalsRva + 2 * i, ordinal, 2)) break;
        uint16_t index = loadU16(ordinal);
        if (index >= functionCount || !read(functionsRva + 4 * index, functionRva, 4)) continue;
        uint32_t target = loadU32(functionRva);
        // A forwarder points into the export directory at a "DLL.Name" text.
        if (target >= exportRva_ && target - exportRva_ < exportSize_) continue;
        std::string name;
        char c = 0;
        // The length is unknown beforehand, so each character goes through read(), up to the
        // terminator, the limit or the end of mapped data.
        for (uint32_t at = loadU32(nameRva); name.size() < MaximumNameLength && read(at, &c, 1) && c != 0; ++at)
            name.push_back(c);
        if (!name.empty()) symbols.push_back({target, name});
    }
    return symbols;
}

std::vector<ImageSymbol> PeImage::coffFunctions() const {
    std::vector<ImageSymbol> symbols;
    // Checks the whole table at once, so the loop can address its records without further checks.
    if (symbolCount_ == 0 || !at(symbolTableOffset_, uint64_t(symbolCount_) * CoffSymbolSize)) return symbols;
    uint64_t strings = symbolTableOffset_ + uint64_t(symbolCount_) * CoffSymbolSize;
    for (uint64_t i = 0; i < symbolCount_; ++i) {
        const uint8_t* s = bytes_.data() + symbolTableOffset_ + i * CoffSymbolSize;
        uint32_t value = loadU32(s + 8);
        int16_t sectionNumber = static_cast<int16_t>(loadU16(s + 12));
        uint16_t type = loadU16(s + 14);
        uint8_t storageClass = s[16];
        uint8_t auxiliaries = s[17];
        // Section numbers count from 1; zero and negative ones mark undefined, absolute and
        // debugging symbols, which have no place in a section.
        if (type == CoffFunctionType && (storageClass == CoffExternalClass || storageClass == CoffStaticClass) &&
            sectionNumber > 0 && static_cast<size_t>(sectionNumber) <= sections_.size()) {
            std::string name;
            // Four zero bytes mean that the next four are an offset into the string table.
            // Otherwise the name itself fills up to 8 bytes here, possibly without a terminator.
            if (loadU32(s) == 0) {
                const uint8_t* text = at(strings + loadU32(s + 4), 1);
                if (text) {
                    size_t available = bytes_.size() - static_cast<size_t>(text - bytes_.data());
                    name.assign(reinterpret_cast<const char*>(text),
                                strnlen(reinterpret_cast<const char*>(text), std::min(available, MaximumNameLength)));
                }
            } else {
                name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
            }
            uint64_t rva = uint64_t(sections_[static_cast<size_t>(sectionNumber) - 1].virtualAddress) + value;
            if (!name.empty() && rva <= UINT32_MAX) symbols.push_back({static_cast<uint32_t>(rva), name});
        }
        // Auxiliary records take up places in the table but have another layout. A symbol at 10
        // with one of them makes 12 the next index.
        i += auxiliaries;
    }
    return symbols;
}

void PeImage::readDebugLink() {
    for (const ImageSection& section : sections_) {
        if (section.name != ".gnu_debuglink") continue;
        // Raw size may include padding and virtual size may exceed the file data, so the smaller
        // one bounds the content.
        const uint8_t* data = at(section.rawOffset, std::min(section.rawSize, section.virtualSize));
        uint32_t size = std::min(section.rawSize, section.virtualSize);
        if (!data) return;
        size_t length = strnlen(reinterpret_cast<const char*>(data), size);
        // "app.debug" has 9 characters: (9 + 4) & ~3 = 12, the first multiple of 4 after its
        // terminator at 9. A name without a terminator fills the section, so the size check below
        // rejects it.
        size_t crcAt = (length + 4) & ~size_t(3);  // after the terminator, aligned to 4
        if (length == 0 || crcAt + 4 > size) return;
        debugLink_.assign(reinterpret_cast<const char*>(data), length);
        debugLinkCrc_ = loadU32(data + crcAt);
        return;
    }
}

// The first CodeView entry decides: if it is too short, unreadable or not RSDS, the search stops
// and codeView_ stays empty. The 24-byte header holds signature, GUID and age, and the PDB name
// follows it.
void PeImage::readCodeView(uint32_t rva, uint32_t size) {
    uint8_t entry[DebugEntrySize];
    for (uint32_t at = 0; size >= DebugEntrySize && at <= size - DebugEntrySize; at += DebugEntrySize) {
        if (!read(rva + at, entry, sizeof entry)) return;
        if (loadU32(entry + 12) != CodeViewDebugType) continue;
        const uint32_t length = loadU32(entry + 16), dataRva = loadU32(entry + 20);
        uint8_t header[24];
        if (length < sizeof header || !read(dataRva, header, sizeof header) || std::memcmp(header, "RSDS", 4) != 0)
            return;
        CodeViewRecord record;
        record.format = "RSDS";
        std::memcpy(record.guid, header + 4, 16);
        record.age = loadU32(header + 20);
        char c = 0;
        for (uint32_t i = 24; i < length && record.pdbName.size() < MaximumNameLength && read(dataRva + i, &c, 1) && c;
             ++i)
            record.pdbName.push_back(c);
        codeView_ = std::move(record);
        return;
    }
}

std::optional<std::vector<uint8_t>> readWholeFile(const std::wstring& path) {
    // The path may come from a dump: only a regular file is opened, never a
    // device or a pipe, whose reads could block or never end.
#ifdef _WIN32
    struct _stat64 status;
    if (_wstat64(path.c_str(), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return std::nullopt;
#else
    struct stat status;
    if (stat(toUtf8(path).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
#endif
    if (static_cast<uint64_t>(status.st_size) > MaximumImageFileSize) return std::nullopt;
    // A std::runtime_error means the file could not be read; other exceptions, such as a failed
    // allocation, reach the caller.
    try {
        return readFileContent(path);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Handles a byte per step with a table built on the first call. An entry is its index after eight
// shift steps: 0x80 shifts down to 1 in seven, and the eighth gives 0xEDB88320. The register
// starts as all ones and is inverted at the end, so empty data gives 0.
uint32_t crc32(const uint8_t* data, size_t size) {
    static const auto table = [] {
        std::vector<uint32_t> entries(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[i] = c;
        }
        return entries;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace minidump
