/*
 * Assembles small x64 PE images in memory, plus a fake stack and a temporary folder for tests to
 * use them with. Callers first collect code, data, unwind entries, exports and symbols in an
 * ImageBuilder; build() then lays them out at fixed RVAs and leaves the builder unchanged, so it
 * can be called again. The little-endian put and append helpers do the writing and grow the buffer
 * as needed. StackMemory serves words by address, and ScratchFolder removes the files it wrote
 * when it is destroyed.
 */
#include "ImageBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include "tools/minidump/MinidumpFile.h"

namespace unwindtest {
namespace {

// Room for the headers and up to four section headers, which end at 0x148 + 4 * 40 = 0x1E8. It is
// a multiple of FileAlignment, so the first section can start right behind it.
constexpr uint32_t HeadersSize = 0x400;
constexpr uint32_t FileAlignment = 0x200;
constexpr uint32_t DebugLinkRva = 0x5000;

// Writes the low byte first and grows the buffer when needed, so writing at out.size() appends.
// Bytes already there are overwritten.
void put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    if (out.size() < at + 2) out.resize(at + 2);
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}
void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    put16(out, at, static_cast<uint16_t>(value));
    put16(out, at + 2, static_cast<uint16_t>(value >> 16));
}
void put64(std::vector<uint8_t>& out, size_t at, uint64_t value) {
    put32(out, at, static_cast<uint32_t>(value));
    put32(out, at + 4, static_cast<uint32_t>(value >> 32));
}
void append32(std::vector<uint8_t>& out, uint32_t value) { put32(out, out.size(), value); }
void appendText(std::vector<uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}
// Pads with zeros up to the next multiple; alignment must not be zero.
void align(std::vector<uint8_t>& out, size_t alignment) {
    while (out.size() % alignment != 0) out.push_back(0);
}

struct Section {
    std::string name;
    uint32_t rva;
    std::vector<uint8_t> bytes;
    uint32_t characteristics;
};

}  // namespace

// The low byte is the prolog offset, bits 8 to 11 the operation, bits 12 to 15 its info: (4, 2, 3)
// gives 0x3204. An operation above 15 would spill into the info bits.
uint16_t unwindCode(uint8_t codeOffset, uint8_t operation, uint8_t operationInfo) {
    return static_cast<uint16_t>(codeOffset | (operation << 8) | (operationInfo << 12));
}

UnwindInfo unwind(std::vector<uint16_t> codes, uint8_t prologSize, uint8_t frameRegister, uint8_t frameOffset,
                  uint8_t version) {
    UnwindInfo info;
    info.version = version;
    info.prologSize = prologSize;
    info.frameRegister = frameRegister;
    info.frameOffset = frameOffset;
    info.codes = std::move(codes);
    return info;
}

// Lays out four header bytes, the code slots and, for a chained entry, the parent's three RVAs.
std::vector<uint8_t> encode(const UnwindInfo& info) {
    std::vector<uint8_t> out;
    // The flags sit above the three version bits: version 1 with a chained parent gives 1 | (4 <<
    // 3) = 0x21.
    uint8_t flags = info.flags | (info.chained ? 0x4 : 0);
    out.push_back(static_cast<uint8_t>(info.version | (flags << 3)));
    out.push_back(info.prologSize);
    // An override of 0 or more replaces just this count byte; the slots written below still follow
    // the real array.
    out.push_back(static_cast<uint8_t>(info.codeCountOverride >= 0 ? info.codeCountOverride : info.codes.size()));
    out.push_back(static_cast<uint8_t>(info.frameRegister | (info.frameOffset << 4)));
    for (uint16_t slot : info.codes) put16(out, out.size(), slot);
    // An odd number of slots gets a zero slot, so the parent entry starts on a 4-byte boundary:
    // three slots take 4 + 6 + 2 = 12 bytes.
    if (info.codes.size() % 2) put16(out, out.size(), 0);
    if (info.chained) {
        append32(out, info.parent.begin);
        append32(out, info.parent.end);
        append32(out, info.parent.unwindInfo);
    }
    return out;
}

// rva must not lie below TextRva, as the subtraction would wrap. A later call overwrites earlier
// bytes where the two overlap.
void ImageBuilder::code(uint32_t rva, const std::vector<uint8_t>& bytes) {
    size_t at = rva - TextRva;
    if (text_.size() < at + bytes.size()) text_.resize(at + bytes.size(), 0xCC);
    std::copy(bytes.begin(), bytes.end(), text_.begin() + static_cast<std::ptrdiff_t>(at));
}

uint32_t ImageBuilder::data(const std::vector<uint8_t>& bytes) {
    // Aligning before the RVA is taken makes the result point at the bytes themselves: after 5
    // bytes, the next block starts at DataRva + 8.
    align(data_, 4);
    uint32_t rva = DataRva + static_cast<uint32_t>(data_.size());
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return rva;
}

// Entries reach .pdata in the order of the calls. The x64 format expects them sorted by begin
// address, so add them that way.
void ImageBuilder::function(uint32_t begin, uint32_t end, uint32_t unwindInfoRva) {
    functions_.push_back({begin, end, unwindInfoRva});
}

// An empty forwarder text marks an ordinary export; build() tells the two kinds apart by it.
void ImageBuilder::exportName(const std::string& name, uint32_t rva) { exports_.push_back({name, "", rva}); }

void ImageBuilder::exportForwarder(const std::string& name, const std::string& target) {
    exports_.push_back({name, target, 0});
}

void ImageBuilder::coffSymbol(const std::string& name, uint32_t rva, bool function) {
    symbols_.push_back({name, rva, function});
}

void ImageBuilder::debugLink(const std::string& fileName, uint32_t crc) {
    debugLink_ = fileName;
    debugLinkCrc_ = crc;
}

std::vector<uint8_t> ImageBuilder::build() const {
    // .rdata: the caller's data, then the export directory.
    std::vector<uint8_t> rdata = data_;
    uint32_t exportRva = 0, exportSize = 0;
    if (!exports_.empty()) {
        align(rdata, 4);
        const size_t directory = rdata.size();
        exportRva = DataRva + static_cast<uint32_t>(directory);
        const uint32_t count = static_cast<uint32_t>(exports_.size());
        // Reserves the 40-byte directory, then the function, name and ordinal tables with 4, 4 and
        // 2 bytes per export. Two exports take 40 + 20 = 60 bytes, and the texts follow.
        rdata.resize(directory + 40 + 4 * count + 4 * count + 2 * count, 0);
        const size_t functions = directory + 40, names = functions + 4 * count, ordinals = names + 4 * count;
        // Forwarder texts lie inside the directory's range; the names after it.
        std::vector<uint32_t> forwarderRvas(count, 0);
        for (uint32_t i = 0; i < count; ++i) {
            if (exports_[i].forwarder.empty()) continue;
            forwarderRvas[i] = DataRva + static_cast<uint32_t>(rdata.size());
            appendText(rdata, exports_[i].forwarder);
        }
        // The size is taken between the two kinds of text on purpose: a function address inside
        // this range is read as a forwarder.
        exportSize = static_cast<uint32_t>(rdata.size() - directory);
        for (uint32_t i = 0; i < count; ++i) {
            put32(rdata, functions + 4 * i, exports_[i].forwarder.empty() ? exports_[i].rva : forwarderRvas[i]);
            // The name's RVA is the current end of the buffer, so it must be stored before
            // appendText() moves that end.
            put32(rdata, names + 4 * i, DataRva + static_cast<uint32_t>(rdata.size()));
            put16(rdata, ordinals + 2 * i, static_cast<uint16_t>(i));
            appendText(rdata, exports_[i].name);
        }
        put32(rdata, directory + 16, 1);
        put32(rdata, directory + 20, count);
        put32(rdata, directory + 24, count);
        put32(rdata, directory + 28, DataRva + static_cast<uint32_t>(functions));
        put32(rdata, directory + 32, DataRva + static_cast<uint32_t>(names));
        put32(rdata, directory + 36, DataRva + static_cast<uint32_t>(ordinals));
    }
    // Past these sizes .text would run into .rdata, or .rdata into .pdata, at their fixed RVAs.
    if (rdata.size() > 0x2000 || text_.size() > 0x1000) throw std::length_error("hand-made image too large");
    std::vector<uint8_t> pdata;
    for (const minidump::RuntimeFunction& f : functions_) {
        append32(pdata, f.begin);
        append32(pdata, f.end);
        append32(pdata, f.unwindInfo);
    }

    std::vector<Section> sections = {{".text", TextRva, text_, 0x60000020},
                                     {".rdata", DataRva, rdata, 0x40000040},
                                     {".pdata", PdataRva, pdata, 0x40000040}};
    // The COFF string table: its size, then the long names.
    std::vector<uint8_t> strings(4, 0);
    auto longName = [&](const std::string& name) {
        uint32_t offset = static_cast<uint32_t>(strings.size());
        appendText(strings, name);
        return offset;
    };
    std::string debugLinkName;
    if (!debugLink_.empty()) {
        std::vector<uint8_t> link;
        appendText(link, debugLink_);
        // The CRC sits on the first 4-byte boundary after the name's NUL: "app.exe.debug" takes 14
        // bytes, so the CRC is at 16.
        align(link, 4);
        append32(link, debugLinkCrc_);
        // The section name is longer than the 8-byte header field, so the field holds a slash and
        // the decimal string table offset, here "/4".
        debugLinkName = "/" + std::to_string(longName(".gnu_debuglink"));
        sections.push_back({debugLinkName, DebugLinkRva, link, 0x42000040});
    }

    std::vector<uint8_t> image(HeadersSize, 0);
    image[0] = 'M', image[1] = 'Z';
    put32(image, 0x3C, 0x40);
    std::memcpy(&image[0x40], "PE\0\0", 4);
    // The optional header is 112 bytes plus 16 directories of 8 bytes, 240 in all, which puts the
    // section table at 0x148.
    const size_t coff = 0x44, optional = coff + 20, sectionTable = optional + 240;
    put16(image, coff, 0x8664);
    put16(image, coff + 2, static_cast<uint16_t>(sections.size()));
    put32(image, coff + 4, timeStamp_);
    put16(image, coff + 16, 240);
    put16(image, coff + 18, 0x22);
    put16(image, optional, 0x20B);
    put64(image, optional + 24, ImageBase);
    put32(image, optional + 32, 0x1000);
    put32(image, optional + 36, FileAlignment);
    put32(image, optional + 56, ImageSize);
    put32(image, optional + 60, HeadersSize);
    put32(image, optional + 108, 16);
    put32(image, optional + 112 + 8 * 0, exportRva);
    put32(image, optional + 116 + 8 * 0, exportSize);
    put32(image, optional + 112 + 8 * 3, pdata.empty() ? 0 : PdataRva);
    put32(image, optional + 116 + 8 * 3, static_cast<uint32_t>(pdata.size()));
    // Each header stores the unpadded size at 8, the padded size at 16 and the file offset at 20.
    // The offset is the image's size before the bytes are appended: 0x100 bytes of .text lie at
    // 0x400, padded to 0x200, and the next section starts at 0x600.
    for (size_t i = 0; i < sections.size(); ++i) {
        Section section = sections[i];
        align(section.bytes, FileAlignment);
        const size_t header = sectionTable + 40 * i;
        std::memcpy(&image[header], section.name.c_str(), std::min<size_t>(section.name.size(), 8));
        put32(image, header + 8, static_cast<uint32_t>(sections[i].bytes.size()));
        put32(image, header + 12, section.rva);
        put32(image, header + 16, static_cast<uint32_t>(section.bytes.size()));
        put32(image, header + 20, static_cast<uint32_t>(image.size()));
        put32(image, header + 36, section.characteristics);
        image.insert(image.end(), section.bytes.begin(), section.bytes.end());
    }
    // A long section name needs the string table even without symbols, since readers find that
    // table directly behind the symbol records.
    if (!symbols_.empty() || strings.size() > 4) {
        put32(image, coff + 8, static_cast<uint32_t>(image.size()));
        put32(image, coff + 12, static_cast<uint32_t>(symbols_.size()));
        for (const Symbol& symbol : symbols_) {
            std::vector<uint8_t> record(18, 0);
            if (symbol.name.size() <= 8) {
                std::memcpy(record.data(), symbol.name.data(), symbol.name.size());
            } else {
                // The first four bytes stay zero, which tells readers that the next four are a
                // string table offset.
                put32(record, 4, longName(symbol.name));
            }
            // Symbol values are relative to their section; section number 1 below is .text, the
            // first in the list, so 0x1020 is stored as 0x20.
            put32(record, 8, symbol.rva - TextRva);
            put16(record, 12, 1);
            put16(record, 14, symbol.function ? 0x20 : 0);
            record[16] = symbol.function ? 2 : 3;
            image.insert(image.end(), record.begin(), record.end());
        }
        // Written after the loop because long symbol names still enlarge the table. The size
        // includes its own four bytes.
        put32(strings, 0, static_cast<uint32_t>(strings.size()));
        image.insert(image.end(), strings.begin(), strings.end());
    }
    return image;
}

void StackMemory::set(uint64_t address, uint64_t value) {
    if (address < start_ || address >= end() || (address - start_) % 8 != 0)
        throw std::out_of_range("not a word of the hand-made stack");
    words_[(address - start_) / 8] = value;
}

bool StackMemory::read(uint64_t address, void* out, size_t size) const {
    // Comparing size with the room left avoids overflow in address + size. An empty read at end()
    // succeeds.
    if (address < start_ || address > end() || size > end() - address) return false;
    for (size_t i = 0; i < size; ++i) {
        uint64_t at = address + i - start_;
        // Picks bytes in little-endian order, so reads may start inside a word: byte 9 is word 1
        // shifted right by 8.
        static_cast<uint8_t*>(out)[i] = static_cast<uint8_t>(words_[at / 8] >> (8 * (at % 8)));
    }
    return true;
}

#ifdef _WIN32
ScratchFolder::ScratchFolder() {
    wchar_t temporary[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("no temporary folder");
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::wstring candidate = std::wstring(temporary) + L"zefr-unwind-" + std::to_wstring(GetCurrentProcessId()) +
                                 L"-" + std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt);
        // Creation fails when the name is taken, and the next attempt number gives another name.
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch folder");
}

ScratchFolder::~ScratchFolder() {
    // The files go first because a folder must be empty to be removed.
    for (const std::wstring& file : files_) DeleteFileW(file.c_str());
    RemoveDirectoryW(path_.c_str());
}
#else
ScratchFolder::ScratchFolder() {
    const char* temporary = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp() replaces the X's in place, so it
    // needs a writable string.
    std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/zefr-unwind-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("cannot make a scratch folder");
    path_.assign(pattern.begin(), pattern.end());
}

ScratchFolder::~ScratchFolder() {
    for (const std::wstring& file : files_) unlink(minidump::toUtf8(file).c_str());
    rmdir(minidump::toUtf8(path_).c_str());
}
#endif

void ScratchFolder::write(const std::string& name, const std::vector<uint8_t>& bytes) {
    // The name is widened character by character, so keep it ASCII.
    std::wstring file = path_ + L"/" + std::wstring(name.begin(), name.end());
#ifdef _WIN32
    std::FILE* out = _wfopen(file.c_str(), L"wb");
#else
    std::FILE* out = std::fopen(minidump::toUtf8(file).c_str(), "wb");
#endif
    if (!out) throw std::runtime_error("cannot write a scratch file");
    // Recorded before writing, so that a partly written file is removed too.
    files_.push_back(file);
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose() comes first in the test so that the file is closed even after a short write; it can
    // also report a failed flush.
    if (std::fclose(out) != 0 || !written) throw std::runtime_error("cannot write a scratch file");
}

}  // namespace unwindtest
