/*
 * Answers which source line an RVA belongs to, from DWARF sections or from a PDB's line rows. The
 * open functions try the LLVM reader first and fall back to the line table readers, which wrap
 * their table in a DebugInformation. They return nullptr when there are no lines to offer, so a
 * caller has to test the result. dwarfSectionsOf prepares the DWARF side by copying the debug
 * sections and the image base out of a PE file.
 */
#include "tools/minidump/DebugInformation.h"

#include <algorithm>
#include <cstring>

#include "tools/minidump/DwarfLineTable.h"
#include "tools/minidump/LittleEndian.h"

namespace minidump {
namespace {

constexpr char DebugSectionPrefix[] = ".debug_";

class DwarfLineTableInformation : public DebugInformation {
public:
    DwarfLineTableInformation(uint64_t imageBase, DwarfLineTable table)
        : imageBase_(imageBase), table_(std::move(table)) {}

    std::vector<SourceFrame> framesAt(uint32_t rva) const override {
        // The table's addresses include the image base: with base 0x140000000, RVA 0x1500 is
        // looked up as 0x140001500.
        std::optional<DwarfLineTable::Row> row = table_.at(imageBase_ + rva);
        if (!row) return {};
        SourceFrame frame;
        frame.file = std::move(row->file);
        frame.line = row->line;
        frame.column = row->column;
        return {frame};
    }
    const char* reader() const override { return "DWARF line table"; }

private:
    uint64_t imageBase_;
    DwarfLineTable table_;
};

class PdbLineTableInformation : public DebugInformation {
public:
    explicit PdbLineTableInformation(PdbFile::Lines lines) : lines_(std::move(lines)) {}

    std::vector<SourceFrame> framesAt(uint32_t rva) const override {
        // A row covers the addresses up to the next row, so the one before the first greater RVA
        // is wanted. With rows at 0x1000 and 0x1010, RVA 0x1008 finds the first and 0x1010 the
        // second. The binary search needs the rows sorted by RVA.
        auto next = std::upper_bound(lines_.rows.begin(), lines_.rows.end(), rva,
                                     [](uint32_t value, const PdbFile::LineRow& row) { return value < row.rva; });
        if (next == lines_.rows.begin()) return {};
        const PdbFile::LineRow& row = *(next - 1);
        if (row.line == 0) return {};
        SourceFrame frame;
        // An index outside the file list leaves the name empty; the line is still reported.
        if (row.file < lines_.files.size()) frame.file = lines_.files[row.file];
        frame.line = row.line;
        frame.column = row.column;
        return {frame};
    }
    const char* reader() const override { return "PDB line table"; }

private:
    PdbFile::Lines lines_;
};

std::vector<uint8_t> sectionBytes(const DwarfSections& sections, const char* name) {
    auto found = sections.sections.find(name);
    return found == sections.sections.end() ? std::vector<uint8_t>() : found->second;
}

}  // namespace

std::optional<DwarfSections> dwarfSectionsOf(const PeImage& file) {
    DwarfSections result;
    uint8_t dos[64], base[8];
    // The field at 0x3C gives the offset of the PE signature. Signature and file header take 24
    // bytes, and the 64-bit image base lies 24 bytes into the optional header: a signature at 0x80
    // puts it at 0xB0.
    if (!file.read(0, dos, sizeof dos) || !file.read(loadU32(dos + 0x3C) + 24 + 24, base, sizeof base))
        return std::nullopt;
    result.imageBase = loadU64(base);
    for (const ImageSection& section : file.sections()) {
        if (section.name.compare(0, std::strlen(DebugSectionPrefix), DebugSectionPrefix) != 0 ||
            section.virtualAddress == 0)
            continue;
        // The raw size is rounded up to the file alignment; the virtual size is the section's own.
        const uint32_t size =
            section.virtualSize != 0 && section.virtualSize <= section.rawSize ? section.virtualSize : section.rawSize;
        // A virtual size of 0x1234 with a raw size of 0x1400 copies 0x1234 bytes, without the
        // padding; a virtual size of 0 falls back to the raw size.
        std::vector<uint8_t> bytes(size);
        // A section that is empty or cannot be read whole is left out, and the others are still
        // collected.
        if (size == 0 || !file.read(section.virtualAddress, bytes.data(), bytes.size())) continue;
        result.sections.emplace(section.name.substr(1), std::move(bytes));
    }
    if (result.sections.count("debug_line") == 0) return std::nullopt;
    return result;
}

std::unique_ptr<DebugInformation> openDwarfLineTable(const DwarfSections& sections) {
    // The string sections may be missing and are then passed as empty; debug_line alone can be
    // enough.
    DwarfLineTable table(sectionBytes(sections, "debug_line"), sectionBytes(sections, "debug_line_str"),
                         sectionBytes(sections, "debug_str"));
    if (table.sequenceCount() == 0) return nullptr;
    return std::make_unique<DwarfLineTableInformation>(sections.imageBase, std::move(table));
}

std::unique_ptr<DebugInformation> openPdbLineTable(const PdbFile& pdb, const std::vector<ImageSection>& sections) {
    PdbFile::Lines lines = pdb.lines(sections);
    if (lines.rows.empty()) return nullptr;
    return std::make_unique<PdbLineTableInformation>(std::move(lines));
}

std::unique_ptr<DebugInformation> openDwarf(DwarfSections sections) {
    // Where LLVM cannot read the bytes, the line table may still be there.
    if (std::unique_ptr<DebugInformation> llvm = openDwarfWithLlvm(sections)) return llvm;
    // The LLVM reader took the sections by const reference, so they are still whole for this
    // second attempt.
    return openDwarfLineTable(sections);
}

std::unique_ptr<DebugInformation> openPdb(PdbFile pdb, const std::vector<ImageSection>& sections) {
    if (std::unique_ptr<DebugInformation> llvm = openPdbWithLlvm(pdb, sections)) return llvm;
    return openPdbLineTable(pdb, sections);
}

#ifndef ZEFR_READER_WITH_LLVM
std::unique_ptr<DebugInformation> openDwarfWithLlvm(const DwarfSections&) { return nullptr; }
std::unique_ptr<DebugInformation> openPdbWithLlvm(const PdbFile&, const std::vector<ImageSection>&) { return nullptr; }
bool readsDebugInformationWithLlvm() { return false; }
#endif

}  // namespace minidump
