// Reads the parts of a PE32+ image file (x64 executable or DLL, or the
// separate debug file that objcopy keeps beside a stripped one) that a stack
// walk and its names need: sections, the exception directory's function
// entries, the export table, the COFF symbol table and the debug link. The
// file is outside input: every offset, size and count is checked against it,
// and what does not fit is left out rather than read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

class PeImage {
public:
    // nullopt unless the bytes start with the headers of a PE32+ image for x64.
    static std::optional<PeImage> parse(std::vector<uint8_t> bytes);

    uint32_t timeDateStamp() const { return timeDateStamp_; }
    uint32_t sizeOfImage() const { return sizeOfImage_; }
    const std::vector<ImageSection>& sections() const { return sections_; }

    // Copies the image's bytes at an RVA as the loader maps them (the part
    // of a section beyond its file data reads as zeros). False when some of
    // the range lies in no section nor in the headers.
    bool read(uint32_t rva, void* out, size_t size) const;
    // The RVA lies in a section of code.
    bool isCode(uint32_t rva) const;

    // The exception directory's entry whose range holds the RVA, or nullptr.
    const RuntimeFunction* functionAt(uint32_t rva) const;
    // Entries of the exception directory, sorted by their start.
    const std::vector<RuntimeFunction>& functions() const { return functions_; }

    // The export table's named entries (forwarders left out).
    std::vector<ImageSymbol> exports() const;
    // The functions of the COFF symbol table (MinGW images and debug files).
    std::vector<ImageSymbol> coffFunctions() const;

    // The CodeView record of the debug directory, which names the PDB.
    const std::optional<CodeViewRecord>& codeView() const { return codeView_; }

    // The .gnu_debuglink section: the debug file's name and its CRC-32.
    const std::string& debugLink() const { return debugLink_; }
    uint32_t debugLinkCrc() const { return debugLinkCrc_; }

private:
    const ImageSection* sectionAt(uint32_t rva) const;
    // The file's bytes at a file offset, checked; nullptr when not all there.
    const uint8_t* at(uint64_t offset, uint64_t size) const;
    void readExceptionDirectory(uint32_t rva, uint32_t size);
    void readDebugLink();
    void readCodeView(uint32_t rva, uint32_t size);

    std::vector<uint8_t> bytes_;
    uint32_t timeDateStamp_ = 0, sizeOfImage_ = 0, sizeOfHeaders_ = 0;
    uint32_t symbolTableOffset_ = 0, symbolCount_ = 0;
    uint32_t exportRva_ = 0, exportSize_ = 0;
    std::vector<ImageSection> sections_;
    std::vector<RuntimeFunction> functions_;
    std::string debugLink_;
    uint32_t debugLinkCrc_ = 0;
    std::optional<CodeViewRecord> codeView_;
};

// The whole of a regular file of at most 4 GiB, or nullopt when it is not
// one or cannot be read.
std::optional<std::vector<uint8_t>> readWholeFile(const std::wstring& path);

// CRC-32 as the debug link states it (the polynomial of zlib and gzip).
uint32_t crc32(const uint8_t* data, size_t size);

}  // namespace minidump
