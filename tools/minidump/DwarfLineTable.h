// The DWARF line table (.debug_line, versions 2 to 5) of a GCC or clang
// build: which file and line each address of the code comes from. Both
// builds of the reader have it; the Windows build, which links no LLVM,
// reads its lines with it alone, and the native build checks LLVM's answers
// against it in its tests. It is written here because the one maintained
// reader of DWARF at hand (LLVM's) cannot be linked into the MinGW build, and
// the system's DbgHelp reads no DWARF; a line table is small enough to read
// as the DWARF format lays it out. It reads the line table only: inlined calls, which
// only .debug_info records, are not its business.
//
// The sections are outside input. The first pass runs each unit's line
// program once and keeps only where its sequences start and which addresses
// they cover; a lookup runs the one sequence that covers the address again.
// Every read is checked against the section, every count is bounded by the
// bytes that hold it, and a unit that does not parse is left out. A table
// keeps the sequences it decoded last, so it is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace minidump {

class DwarfLineTable {
public:
    // A unit has at most this many sequences indexed, and a table at most
    // this many in all; a sequence yields at most this many rows.
    static constexpr size_t MaximumSequences = size_t(1) << 22;
    static constexpr size_t MaximumRowsPerSequence = size_t(1) << 20;

    struct Row {
        std::string file;  // the path as the table gives it, joined to its folder
        uint32_t line = 0;
        uint32_t column = 0;
    };

    // The bytes of .debug_line and of the string sections its version 5
    // tables point into (either may be empty).
    DwarfLineTable(std::vector<uint8_t> line, std::vector<uint8_t> lineStrings, std::vector<uint8_t> strings);

    // The row that covers an address (the image's preferred address, as
    // DWARF writes it), or nullopt.
    std::optional<Row> at(uint64_t address) const;

    size_t sequenceCount() const { return sequences_.size(); }

private:
    struct Sequence {
        uint64_t low = 0, high = 0;  // the addresses it covers, [low, high)
        size_t unit = 0;             // offset of its unit's header
        size_t start = 0;            // offset of its first opcode
    };
    struct DecodedRow {
        uint64_t address;
        uint32_t file, line, column;
    };

    void index();
    std::vector<DecodedRow> decode(const Sequence& sequence) const;
    std::string fileName(size_t unit, uint32_t index) const;

    std::vector<uint8_t> line_, lineStrings_, strings_;
    std::vector<Sequence> sequences_;  // sorted by low
    std::vector<uint64_t> highUpTo_;   // the highest end among sequences_[0..i]
    // The last sequences decoded, by their index.
    mutable std::map<size_t, std::vector<DecodedRow>> decoded_;
};

}  // namespace minidump
