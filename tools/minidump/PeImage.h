// Reads the parts of a PE32+ image file (x64 executable or DLL, or the
// separate debug file that objcopy keeps beside a stripped one) that a stack
// walk and its names need: sections, the exception directory's function
// entries, the export table, the COFF symbol table and the debug link. The
// file is outside input: every offset, size and count is checked against it,
// and what does not fit is left out rather than read.
//
// Only the headers are read when an image is opened; each table is read
// when it is asked for, from the file's own bytes only (a table that lies
// in the zero-filled part of a section, beyond its file data, holds no
// entries), and no table gives more entries or name bytes than the limits
// below, so neither a large file nor a crafted header makes the reader read
// or hold more than those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/minidump/ByteSource.h"
#include "tools/minidump/MinidumpFile.h"

namespace minidump {

// One entry of the exception directory: a function's code range and its
// unwind information, as relative virtual addresses.
struct RuntimeFunction {
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t unwindInfo = 0;
};

// A name for the code at an RVA.
struct ImageSymbol {
    uint32_t rva = 0;
    std::string name;  // as the image holds it (mangled where the compiler mangled it)
};

struct ImageSection {
    std::string name;
    uint32_t virtualAddress = 0, virtualSize = 0;
    uint32_t rawOffset = 0, rawSize = 0;
    uint32_t characteristics = 0;
};

// The export table's entries are indexed by 16-bit ordinals: no image
// exports more names than this.
constexpr size_t MaximumExportNames = 65536;
// A symbol table of more records than this is not read past them (the
// largest debug files hold a few million).
constexpr uint64_t MaximumCoffSymbols = uint64_t(1) << 23;
// The names taken from one table (exports, COFF symbols) hold at most this
// many bytes together; the rest of the table is left out.
constexpr uint64_t MaximumNameBytesPerTable = uint64_t(128) << 20;
// functions() lists at most this many entries; functionAt looks among all.
constexpr size_t MaximumListedFunctions = size_t(1) << 22;
// A debug directory of more entries than this is not searched past them.
constexpr uint32_t MaximumDebugEntries = 64;

class PeImage {
public:
    // nullopt unless the bytes start with the headers of a PE32+ image for x64.
    static std::optional<PeImage> parse(std::vector<uint8_t> bytes);
    static std::optional<PeImage> parse(std::shared_ptr<const ByteSource> bytes);
    // The image file at the path when its headers give this size of image
    // and time stamp (a module's): only its headers are read to tell, and
    // an image whose size or stamp does not match is not read further.
    static std::optional<PeImage> openMatching(const std::wstring& path, uint32_t sizeOfImage, uint32_t timeDateStamp);

    uint32_t timeDateStamp() const { return timeDateStamp_; }
    uint32_t sizeOfImage() const { return sizeOfImage_; }
    const std::vector<ImageSection>& sections() const { return sections_; }

    // Copies the image's bytes at an RVA as the loader maps them (the part
    // of a section beyond its file data reads as zeros). False when some of
    // the range lies in no section nor in the headers.
    bool read(uint32_t rva, void* out, size_t size) const;
    // The RVA lies in a section of code.
    bool isCode(uint32_t rva) const;

    // The exception directory's entry whose range holds the RVA, found as
    // the system finds it: by a binary search of the entries, which linkers
    // write sorted.
    std::optional<RuntimeFunction> functionAt(uint32_t rva) const;
    // Entries of the exception directory (at most MaximumListedFunctions),
    // sorted by their start. Read from the file on every call.
    std::vector<RuntimeFunction> functions() const;

    // The export table's named entries (forwarders left out).
    std::vector<ImageSymbol> exports() const;
    // The functions of the COFF symbol table (MinGW images and debug files):
    // the symbols typed as functions, then the other symbols of sections of
    // code (routines written in assembly have type 0), but for the
    // assembler's own names, which begin with a dot.
    std::vector<ImageSymbol> coffFunctions() const;

    // The CodeView record of the debug directory, which names the PDB.
    const std::optional<CodeViewRecord>& codeView() const { return codeView_; }

    // The .gnu_debuglink section: the debug file's name and its CRC-32.
    const std::string& debugLink() const { return debugLink_; }
    uint32_t debugLinkCrc() const { return debugLinkCrc_; }

    // What has been read from the image's file so far (for the tests of the bounds).
    uint64_t bytesFetched() const { return bytes_->bytesFetched(); }

private:
    const ImageSection* sectionAt(uint32_t rva) const;
    // The file offset of an RVA range that lies wholly in the file's own
    // bytes (the headers or one section's file data).
    std::optional<uint64_t> fileOffsetOf(uint32_t rva, uint64_t size) const;
    // How many of the `count` entries of `entrySize` bytes from the RVA lie
    // in the file's own bytes, and their file offset.
    uint64_t entriesInFile(uint32_t rva, uint64_t count, uint64_t entrySize, uint64_t& offset) const;
    bool readEntry(uint64_t fileOffset, uint64_t index, RuntimeFunction& entry) const;
    void readDebugLink();
    void readCodeView(uint32_t rva, uint32_t size);

    std::shared_ptr<const ByteSource> bytes_;
    uint32_t timeDateStamp_ = 0, sizeOfImage_ = 0, sizeOfHeaders_ = 0;
    uint32_t symbolTableOffset_ = 0, symbolCount_ = 0;
    uint32_t exportRva_ = 0, exportSize_ = 0;
    uint32_t exceptionRva_ = 0, exceptionSize_ = 0;
    std::vector<ImageSection> sections_;
    std::vector<uint32_t> sectionOrder_;  // indexes of sections_, by virtual address
    // The exception directory's entries in the file.
    uint64_t functionTableOffset_ = 0, functionCount_ = 0;
    std::string debugLink_;
    uint32_t debugLinkCrc_ = 0;
    std::optional<CodeViewRecord> codeView_;
};

// The whole of a regular file of at most 4 GiB, or nullopt when it is not
// one or cannot be read.
std::optional<std::vector<uint8_t>> readWholeFile(const std::wstring& path);

// CRC-32 as the debug link states it (the polynomial of zlib and gzip).
uint32_t crc32(const uint8_t* data, size_t size);
// The same of everything a source holds, read a megabyte at a time; nullopt
// when a read fails.
std::optional<uint32_t> crc32(const ByteSource& source);

}  // namespace minidump
