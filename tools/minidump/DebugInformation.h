// Source lines of an image's code, and the calls inlined into it, from its
// debug information: DWARF in the image or in its .debug file, or a PDB.
// The native build reads DWARF through LLVM's DebugInfo libraries (lines and
// inlined calls), and a PDB's lines through PdbFile with the inlined calls
// from LLVM; the Windows build, which links no LLVM, reads the DWARF line
// table (DwarfLineTable) and a PDB's line tables (PdbFile): lines, but no
// inlined calls, so that an inlined call's code shows the line of the
// inlined code for DWARF, and no line for a PDB that clang wrote (its line
// tables leave that code out).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/minidump/PdbFile.h"
#include "tools/minidump/PeImage.h"

namespace minidump {

// One function's part of an address: the function and the line.
struct SourceFrame {
    std::string function;  // as the debug information names it; empty where it gives no name (a line table)
    std::string file;      // the path the compiler wrote
    uint32_t line = 0;
    uint32_t column = 0;  // 0 where not recorded
};

class DebugInformation {
public:
    virtual ~DebugInformation() = default;
    // The frames of an RVA of the image: the calls inlined there, innermost
    // first, then the function that holds the code. Empty when no line covers
    // it; the last frame has no line (line 0, no file) where only an inlined
    // call's lines cover the address.
    virtual std::vector<SourceFrame> framesAt(uint32_t rva) const = 0;
    // What read it, for the report: "DWARF line table", "DWARF (LLVM)", "PDB
    // line table", "PDB (LLVM)".
    virtual const char* reader() const = 0;
};

// The DWARF sections of a PE file (an image or its debug file), copied out
// of it, with the image base its addresses count from.
struct DwarfSections {
    uint64_t imageBase = 0;
    std::map<std::string, std::vector<uint8_t>> sections;  // "debug_line" (no dot) -> its bytes
};
// nullopt when the file has no .debug_line.
std::optional<DwarfSections> dwarfSectionsOf(const PeImage& file);

// LLVM's reader where the build has it, else the line table reader.
std::unique_ptr<DebugInformation> openDwarf(DwarfSections sections);
// For a PDB that belongs to the image whose sections are given.
std::unique_ptr<DebugInformation> openPdb(PdbFile pdb, const std::vector<ImageSection>& sections);

// The readers of both builds, for the tests that compare them.
std::unique_ptr<DebugInformation> openDwarfLineTable(const DwarfSections& sections);
std::unique_ptr<DebugInformation> openPdbLineTable(const PdbFile& pdb, const std::vector<ImageSection>& sections);

// The LLVM readers; nullptr in a build without LLVM or where LLVM cannot read the bytes.
std::unique_ptr<DebugInformation> openDwarfWithLlvm(const DwarfSections& sections);
std::unique_ptr<DebugInformation> openPdbWithLlvm(const PdbFile& pdb, const std::vector<ImageSection>& sections);
// The build reads debug information through LLVM.
bool readsDebugInformationWithLlvm();

}  // namespace minidump
