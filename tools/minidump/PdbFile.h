// What the reader takes from a PDB file: its identity (the GUID and age that
// an image's CodeView record names), the public symbols (the S_PUB32 records
// of its symbol record stream), the procedures of its modules with their
// sizes (S_GPROC32 and S_LPROC32), and the modules' line tables (the C13
// DEBUG_S_LINES subsections with the file names they point to). GNU ld
// writes publics alone; lld and the Microsoft linker write all of it.
//
// The file is outside input: the MSF container's blocks, streams and
// records are checked against it before they are read, and every count is
// bounded by the bytes that hold it. The native build reads inlined calls
// from PDBs through LLVM; this reader has the Windows build's lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/PeImage.h"

namespace minidump {

// A function's name with the extent of its code, where the source knows it.
struct SizedSymbol {
    uint32_t rva = 0;
    uint32_t size = 0;
    std::string name;
};

class PdbFile {
public:
    // A line table holds at most this many rows; what follows is left out.
    static constexpr size_t MaximumLineRows = size_t(1) << 24;

    struct LineRow {
        uint32_t rva = 0;
        uint32_t line = 0;  // 0: the end of a block of code
        uint32_t file = 0;  // index into fileNames()
        uint16_t column = 0;
    };

    // nullopt unless the bytes are an MSF container with a PDB info stream
    // and a debug info stream.
    static std::optional<PdbFile> open(std::vector<uint8_t> bytes);

    const uint8_t* guid() const { return guid_; }
    // The age of the debug info stream, which the image's record states;
    // the info stream's own may be higher after the PDB was written again.
    uint32_t age() const { return debugInfoAge_; }
    uint32_t infoAge() const { return infoAge_; }
    // The PDB is the one the record names: its GUID, and either age.
    bool belongsTo(const CodeViewRecord& identity) const;

    // The functions among the public symbols as RVAs of the image whose
    // sections are given (a symbol names a section and an offset).
    std::vector<ImageSymbol> publicFunctions(const std::vector<ImageSection>& sections) const;
    // The procedures of every module, with their code sizes.
    std::vector<SizedSymbol> procedures(const std::vector<ImageSection>& sections) const;
    struct Lines {
        std::vector<LineRow> rows;  // sorted by RVA; each block of code ends with a row of line 0
        std::vector<std::string> files;
    };
    // The modules' line tables.
    Lines lines(const std::vector<ImageSection>& sections) const;

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    struct Stream {
        uint32_t size = 0;
        uint64_t blocksAt = 0;  // offset of its block list in the directory
    };
    struct Module {
        uint16_t stream = 0xFFFF;
        uint32_t symbolBytes = 0, c11Bytes = 0, c13Bytes = 0;
    };

    bool openContainer();
    bool gather(const std::vector<uint32_t>& blocks, uint64_t size, std::vector<uint8_t>& out) const;
    bool readStream(uint32_t index, std::vector<uint8_t>& out) const;
    std::string nameAt(const std::vector<uint8_t>& names, uint32_t offset) const;

    std::vector<uint8_t> bytes_;
    uint32_t blockSize_ = 0;
    std::vector<uint8_t> directory_;
    std::vector<Stream> streams_;
    uint8_t guid_[16] = {};
    uint32_t infoAge_ = 0, debugInfoAge_ = 0;
    uint16_t symbolRecordStream_ = 0xFFFF;
    uint32_t namesStream_ = UINT32_MAX;  // the /names string table
    std::vector<Module> modules_;
};

// The public functions of a PDB that belongs to the record, or nullopt when
// the bytes are no PDB or the PDB is not the record's.
std::optional<std::vector<ImageSymbol>> readPdbPublicFunctions(const std::vector<uint8_t>& pdb,
                                                               const CodeViewRecord& identity,
                                                               const std::vector<ImageSection>& sections);

}  // namespace minidump
