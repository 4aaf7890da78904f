/*
 * Maps a code address to a file, line and column by interpreting .debug_line programs in two
 * passes. The constructor runs index(), which walks the units, runs their programs once and fills
 * sequences_ and highUpTo_. A lookup through at() picks a covering sequence, has decode() run that
 * stretch again into rows, and asks fileName() to read the unit's tables for the name. Both passes
 * share readHeader() and runSequence(), so they see the same addresses, and bytes are read through
 * Cursor, whose failure flag stays set once a read goes wrong. The sequences hold offsets into
 * line_, so that vector must not change after indexing.
 */
#include "tools/minidump/DwarfLineTable.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tools/minidump/LittleEndian.h"

namespace minidump {
namespace {

// Standard opcodes.
constexpr uint8_t Copy = 1, AdvancePc = 2, AdvanceLine = 3, SetFile = 4, SetColumn = 5, NegateStatement = 6,
                  SetBasicBlock = 7, ConstAddPc = 8, FixedAdvancePc = 9, SetPrologueEnd = 10, SetEpilogueBegin = 11,
                  SetIsa = 12;
// Extended opcodes.
constexpr uint8_t EndSequence = 1, SetAddress = 2;
// Forms of the version 5 directory and file tables.
constexpr uint64_t FormBlock = 0x09, FormBlock1 = 0x0a, FormData1 = 0x0b, FormData2 = 0x05, FormData4 = 0x06,
                   FormData8 = 0x07, FormData16 = 0x1e, FormString = 0x08, FormStrp = 0x0e, FormLineStrp = 0x1f,
                   FormUdata = 0x0f, FormSdata = 0x0d;
// Content types of those tables.
constexpr uint64_t ContentPath = 1, ContentDirectoryIndex = 2;
// Decoded sequences kept for the next lookups.
constexpr size_t DecodedSequencesKept = 64;
// Entries of a version 5 directory or file table, at most.
constexpr uint64_t MaximumTableEntries = 1 << 20;
// Longer strings are cut to this many bytes, yet the cursor still moves past the whole string, so
// the fields after it are read from the right place.
constexpr size_t MaximumPathLength = 4096;

// Reads a section from an offset on, every read checked: a read past the end
// sets failed() and gives zeros.
class Cursor {
public:
    // Holds a reference, so the vector must outlive the cursor. The end is clamped to the vector's
    // size; a start beyond it is harmless, since left() then gives 0 and the first read fails.
    Cursor(const std::vector<uint8_t>& bytes, size_t at, size_t end)
        : bytes_(bytes), at_(at), end_(std::min(end, bytes.size())) {}

    bool failed() const { return failed_; }
    size_t at() const { return at_; }
    size_t left() const { return failed_ || at_ >= end_ ? 0 : end_ - at_; }
    // Moves in either direction. It can clear no earlier failure: failed_ stays set and left()
    // goes on giving 0, so a caller may seek first and test failed() afterwards.
    void seek(size_t at) {
        if (at > end_) failed_ = true;
        at_ = at;
    }
    // The count is compared as 64 bits before it is narrowed, so a huge count from the file cannot
    // wrap at_ around.
    bool skip(uint64_t count) {
        if (count > left()) return fail();
        at_ += static_cast<size_t>(count);
        return true;
    }
    uint8_t u8() { return left() >= 1 ? bytes_[at_++] : (fail(), 0); }
    uint16_t u16() { return left() >= 2 ? (at_ += 2, loadU16(&bytes_[at_ - 2])) : (fail(), 0); }
    uint32_t u32() { return left() >= 4 ? (at_ += 4, loadU32(&bytes_[at_ - 4])) : (fail(), 0); }
    uint64_t u64() { return left() >= 8 ? (at_ += 8, loadU64(&bytes_[at_ - 8])) : (fail(), 0); }
    uint64_t sized(size_t size) {
        switch (size) {
        case 1: return u8();
        case 2: return u16();
        case 4: return u32();
        case 8: return u64();
        default: return fail(), 0;
        }
    }
    // Seven bits per byte, lowest first, the top bit meaning that more follow: 0x80 0x01 gives 0 |
    // 1 << 7 = 128. At most ten bytes are taken (shift 0 to 63); a tenth that still asks for more
    // is a failure, which also keeps the shift below 64.
    uint64_t uleb() {
        uint64_t value = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            const uint8_t byte = u8();
            if (failed_) return 0;
            value |= uint64_t(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        return fail(), 0;
    }
    int64_t sleb() {
        uint64_t value = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            const uint8_t byte = u8();
            if (failed_) return 0;
            value |= uint64_t(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                // Bit 0x40 of the last byte is the sign, copied into all higher bits: the single
                // byte 0x7F becomes 0x7F | ~0 << 7 = -1. After a tenth byte no bits are left to
                // fill, and a shift by 70 would be undefined.
                if (shift + 7 < 64 && (byte & 0x40) != 0) value |= ~uint64_t(0) << (shift + 7);
                return static_cast<int64_t>(value);
            }
        }
        return fail(), 0;
    }
    // Needs the terminating zero inside the range: text that runs to the end without one is a
    // failure, not a shorter string. An empty result therefore means either an empty string or a
    // failure, and callers tell them apart with failed().
    std::string text() {
        const size_t start = at_;
        while (left() > 0 && bytes_[at_] != 0) ++at_;
        if (left() == 0) return fail(), std::string();
        std::string value(reinterpret_cast<const char*>(&bytes_[start]), std::min(at_ - start, MaximumPathLength));
        ++at_;
        return value;
    }

private:
    // Moves to the end as well as setting the flag, so loops that run while left() is above 0
    // stop. It returns false so that bool readers can return it directly; the others use it before
    // a comma and give a zero.
    bool fail() {
        failed_ = true;
        at_ = end_;
        return false;
    }

    const std::vector<uint8_t>& bytes_;
    size_t at_, end_;
    bool failed_ = false;
};

// A bad offset gives an empty string and does not fail the caller's cursor, so one broken
// reference costs one name and not the whole table.
std::string textAt(const std::vector<uint8_t>& section, uint64_t offset) {
    if (offset >= section.size()) return std::string();
    Cursor cursor(section, static_cast<size_t>(offset), section.size());
    std::string value = cursor.text();
    return cursor.failed() ? std::string() : value;
}

// What a unit's header says; the directory and file tables are read again
// when a name is needed.
struct UnitHeader {
    size_t end = 0;      // offset after the unit
    size_t tables = 0;   // offset of the directory and file tables
    size_t program = 0;  // offset of the first opcode
    uint16_t version = 0;
    uint8_t offsetSize = 4;   // 8 in 64-bit DWARF
    uint8_t addressSize = 8;  // of the version 5 header; earlier ones take it from DW_LNE_set_address
    uint8_t minimumInstructionLength = 1;
    uint8_t maximumOperations = 1;
    bool defaultIsStatement = true;
    int8_t lineBase = 0;
    uint8_t lineRange = 1;
    uint8_t opcodeBase = 1;
    uint8_t standardLengths[256] = {};  // operands of standard opcode i
};

// Fills the header only as far as it gets; its fields may be used only when this returns true. It
// then holds that tables <= program <= end <= line.size(), on which the cursors made from these
// offsets rely.
bool readHeader(const std::vector<uint8_t>& line, size_t offset, UnitHeader& header) {
    Cursor cursor(line, offset, line.size());
    uint64_t length = cursor.u32();
    if (length == 0xFFFFFFFFu) {
        header.offsetSize = 8;
        length = cursor.u64();
    } else if (length >= 0xFFFFFFF0u) {
        return false;  // reserved
    }
    if (cursor.failed() || length > cursor.left()) return false;
    header.end = cursor.at() + static_cast<size_t>(length);
    // A second cursor that ends with the unit, so a damaged header cannot take its fields from the
    // next unit.
    Cursor unit(line, cursor.at(), header.end);
    header.version = unit.u16();
    if (header.version < 2 || header.version > 5) return false;
    if (header.version >= 5) {
        header.addressSize = unit.u8();
        unit.u8();  // segment selector size
    }
    // Counted from just after this field, so unit.at() must be taken right after reading it. The
    // result is where the program starts, whatever the tables before it contain.
    const uint64_t headerLength = unit.sized(header.offsetSize);
    if (unit.failed() || headerLength > unit.left()) return false;
    header.program = unit.at() + static_cast<size_t>(headerLength);
    header.minimumInstructionLength = unit.u8();
    // Versions 2 and 3 have no such byte and keep the default of 1; reading it there would shift
    // every later field by one.
    if (header.version >= 4) header.maximumOperations = unit.u8();
    header.defaultIsStatement = unit.u8() != 0;
    header.lineBase = static_cast<int8_t>(unit.u8());
    header.lineRange = unit.u8();
    header.opcodeBase = unit.u8();
    // lineRange and maximumOperations are divisors later on. An opcodeBase of 0 would make every
    // byte a special opcode, so that no sequence could ever end. Zeros from a failed read are
    // caught here too.
    if (header.lineRange == 0 || header.opcodeBase == 0 || header.maximumOperations == 0) return false;
    // opcodeBase is at most 255, so the highest index is 254 and fits the array.
    for (unsigned opcode = 1; opcode < header.opcodeBase; ++opcode) header.standardLengths[opcode] = unit.u8();
    header.tables = unit.at();
    return !unit.failed() && header.tables <= header.program;
}

// The state machine of a line program (DWARF 5, section 6.2.2).
struct LineState {
    uint64_t address = 0;
    uint32_t opIndex = 0;
    uint32_t file = 1, line = 1, column = 0;
    bool isStatement = true;

    void reset(const UnitHeader& header) {
        *this = LineState();
        isStatement = header.defaultIsStatement;
    }
    // With several operations per instruction, the address moves only by whole instructions and
    // opIndex keeps the remainder. With a maximum of 3, opIndex 2 and 2 operations: total is 4,
    // the address grows by one instruction length and opIndex becomes 1.
    void advance(const UnitHeader& header, uint64_t operations) {
        if (header.maximumOperations == 1) {
            address += header.minimumInstructionLength * operations;
        } else {
            const uint64_t total = opIndex + operations;
            address += header.minimumInstructionLength * (total / header.maximumOperations);
            opIndex = static_cast<uint32_t>(total % header.maximumOperations);
        }
    }
};

// Runs a program from `start` until one sequence ends: calls row(state) for
// each row and returns true at DW_LNE_end_sequence (with `end` its offset
// after), false when the program ends or does not parse.
template <class OnRow>
bool runSequence(const std::vector<uint8_t>& line, const UnitHeader& header, size_t start, size_t& end,
                 uint64_t& endAddress, OnRow&& row) {
    Cursor cursor(line, start, header.end);
    LineState state;
    state.reset(header);
    while (cursor.left() > 0) {
        const uint8_t opcode = cursor.u8();
        // Tested before the switch because the boundary is the unit's own: with an opcodeBase of
        // 10, the values 10 to 12 are special opcodes and not SetPrologueEnd to SetIsa. One such
        // byte moves address and line and emits a row. With opcodeBase 13, lineBase -5 and
        // lineRange 14, opcode 75 gives adjusted 62: the address advances by 62 / 14 = 4
        // operations and the line by -5 + 62 % 14 = 1.
        if (opcode >= header.opcodeBase) {
            const uint8_t adjusted = static_cast<uint8_t>(opcode - header.opcodeBase);
            state.advance(header, adjusted / header.lineRange);
            // The sum may be negative; cast to uint32_t and added, it wraps modulo 2^32 and so
            // moves the line back.
            state.line += static_cast<uint32_t>(header.lineBase + adjusted % header.lineRange);
            row(state);
            continue;
        }
        switch (opcode) {
        case 0: {
            const uint64_t length = cursor.uleb();
            if (cursor.failed() || length == 0 || length > cursor.left()) return false;
            // Taken before the operands are read, so the extended opcode ends where its length
            // says, however much of it was understood.
            const size_t next = cursor.at() + static_cast<size_t>(length);
            const uint8_t extended = cursor.u8();
            if (extended == EndSequence) {
                // The end is reported as a row too, with the first address after the code. A
                // lookup asks only for addresses below it, so this row bounds the one before it
                // and is not itself an answer.
                row(state);
                end = next;
                endAddress = state.address;
                return true;
            }
            if (extended == SetAddress) {
                // The length includes the opcode byte, so 9 means an 8-byte address. A size other
                // than 1, 2, 4 or 8 fails the cursor, and the check after the switch ends the run.
                state.address = cursor.sized(static_cast<size_t>(length - 1));
                state.opIndex = 0;
            }
            // DW_LNE_define_file (3) and vendor opcodes change no row; the
            // former's file is not named (a toolchain of today writes none).
            cursor.seek(next);
            break;
        }
        case Copy: row(state); break;
        case AdvancePc: state.advance(header, cursor.uleb()); break;
        case AdvanceLine: state.line += static_cast<uint32_t>(cursor.sleb()); break;
        case SetFile: state.file = static_cast<uint32_t>(cursor.uleb()); break;
        case SetColumn: state.column = static_cast<uint32_t>(cursor.uleb()); break;
        case NegateStatement: state.isStatement = !state.isStatement; break;
        case SetBasicBlock:
        case SetPrologueEnd:
        case SetEpilogueBegin: break;
        // Advances as special opcode 255 would, but leaves the line alone and emits no row: with
        // opcodeBase 13 and lineRange 14 that is 242 / 14 = 17 operations.
        case ConstAddPc: state.advance(header, (255u - header.opcodeBase) / header.lineRange); break;
        // The operand is a plain 16-bit byte count, not scaled by minimumInstructionLength, unlike
        // the other advances.
        case FixedAdvancePc:
            state.address += cursor.u16();
            state.opIndex = 0;
            break;
        case SetIsa: cursor.uleb(); break;
        default:
            // An opcode of a later version: its operands are counted in the header.
            for (unsigned i = 0; i < header.standardLengths[opcode]; ++i) cursor.uleb();
        }
        if (cursor.failed()) return false;
    }
    return false;
}

// Knows both Unix and Windows forms, whatever system this runs on, since the paths come from the
// build machine. The cast is needed because isalpha is undefined for negative char values.
bool isAbsolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
           (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])));
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/' || folder.back() == '\\') return folder + name;
    // A backslash is used only when the folder has backslashes and no slash: "C:\src" gives
    // "C:\src\a.c", while "C:/src" gives "C:/src/a.c".
    const bool windows = folder.find('\\') != std::string::npos && folder.find('/') == std::string::npos;
    return folder + (windows ? "\\" : "/") + name;
}

}  // namespace

DwarfLineTable::DwarfLineTable(std::vector<uint8_t> line, std::vector<uint8_t> lineStrings,
                               std::vector<uint8_t> strings)
    : line_(std::move(line)), lineStrings_(std::move(lineStrings)), strings_(std::move(strings)) {
    index();
}

void DwarfLineTable::index() {
    for (size_t offset = 0; offset < line_.size() && sequences_.size() < MaximumSequences;) {
        UnitHeader header;
        if (!readHeader(line_, offset, header)) break;  // without its length no later unit can be found
        size_t start = header.program;
        while (start < header.end && sequences_.size() < MaximumSequences) {
            uint64_t low = UINT64_MAX, endAddress = 0;
            size_t end = start;
            size_t rows = 0;
            const bool ended = runSequence(line_, header, start, end, endAddress, [&](const LineState& state) {
                low = std::min(low, state.address);
                ++rows;
            });
            // Without an end there is no known start for a next sequence, so the rest of this unit
            // is given up. Sequences already found in it stay, and the next unit is still reached
            // through header.end.
            if (!ended) break;
            // A sequence that covers no bytes, such as one with nothing but its end row, has low
            // equal to endAddress and is dropped.
            if (rows > 0 && low < endAddress) sequences_.push_back({low, endAddress, offset, start});
            start = end;
        }
        offset = header.end;
    }
    std::sort(sequences_.begin(), sequences_.end(), [](const Sequence& a, const Sequence& b) { return a.low < b.low; });
    highUpTo_.resize(sequences_.size());
    uint64_t high = 0;
    // Lets at() stop its backward search early: once highUpTo_[i] is not above the address, no
    // sequence from 0 to i can cover it. It must be built after the sort, as it follows the sorted
    // order.
    for (size_t i = 0; i < sequences_.size(); ++i) highUpTo_[i] = high = std::max(high, sequences_[i].high);
}

std::vector<DwarfLineTable::DecodedRow> DwarfLineTable::decode(const Sequence& sequence) const {
    std::vector<DecodedRow> rows;
    UnitHeader header;
    if (!readHeader(line_, sequence.unit, header)) return rows;
    size_t end = 0;
    uint64_t endAddress = 0;
    runSequence(line_, header, sequence.start, end, endAddress, [&](const LineState& state) {
        if (rows.size() < MaximumRowsPerSequence) rows.push_back({state.address, state.file, state.line, state.column});
    });
    // A producer writes a sequence's rows in address order; where two share
    // an address the last one counts, as it does for a debugger.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const DecodedRow& a, const DecodedRow& b) { return a.address < b.address; });
    return rows;
}

// Finds the sequences that start at or below the address and tries them from the highest start
// down, since they may overlap. With [0x100, 0x900) and [0x200, 0x300), address 0x400 skips the
// second, whose end is too low, and is found in the first.
std::optional<DwarfLineTable::Row> DwarfLineTable::at(uint64_t address) const {
    auto after = std::upper_bound(sequences_.begin(), sequences_.end(), address,
                                  [](uint64_t value, const Sequence& s) { return value < s.low; });
    for (size_t i = static_cast<size_t>(after - sequences_.begin()); i-- > 0 && highUpTo_[i] > address;) {
        const Sequence& sequence = sequences_[i];
        if (address >= sequence.high) continue;
        auto cached = decoded_.find(i);
        if (cached == decoded_.end()) {
            // Makes room before the insertion, so that the iterator kept in cached is not the one
            // erased. The map is ordered by sequence index, so the entry dropped is the one with
            // the lowest index.
            if (decoded_.size() >= DecodedSequencesKept) decoded_.erase(decoded_.begin());
            cached = decoded_.emplace(i, decode(sequence)).first;
        }
        const std::vector<DecodedRow>& rows = cached->second;
        // The first row beyond the address; the one before it covers the address. Among rows with
        // equal addresses this picks the last, which is why decode() sorts stably.
        auto next = std::upper_bound(rows.begin(), rows.end(), address,
                                     [](uint64_t value, const DecodedRow& row) { return value < row.address; });
        if (next == rows.begin()) continue;
        const DecodedRow& row = *(next - 1);
        Row result;
        result.file = fileName(sequence.unit, row.file);
        result.line = row.line;
        result.column = row.column;
        return result;
    }
    return std::nullopt;
}

// The index means different things by version: before version 5 files count from 1, from version 5
// on they count from 0. An empty string means that the tables do not parse or hold no such file;
// at() still returns the line then.
std::string DwarfLineTable::fileName(size_t unit, uint32_t index) const {
    UnitHeader header;
    if (!readHeader(line_, unit, header)) return std::string();
    Cursor cursor(line_, header.tables, header.program);
    std::vector<std::string> folders;
    struct Entry {
        std::string name;
        uint64_t folder = 0;
    };
    std::vector<Entry> files;
    if (header.version < 5) {
        // Folders, then files, each list ended by an empty name; folder 0 is
        // the compilation's, which only .debug_info names.
        for (std::string folder = cursor.text(); !cursor.failed() && !folder.empty(); folder = cursor.text())
            folders.push_back(folder);
        for (std::string name = cursor.text(); !cursor.failed() && !name.empty(); name = cursor.text()) {
            Entry entry{name, cursor.uleb()};
            cursor.uleb();  // modification time
            cursor.uleb();  // length
            files.push_back(entry);
        }
        // If either list was cut off, the cursor has failed and files holds only what was read
        // before that, so this check also covers damaged tables.
        if (index == 0 || index > files.size()) return std::string();
        const Entry& entry = files[index - 1];
        if (isAbsolute(entry.name)) return entry.name;
        return entry.folder == 0 || entry.folder > folders.size() ? entry.name
                                                                  : joined(folders[entry.folder - 1], entry.name);
    }
    // Version 5: each table describes its own entries' form.
    auto readTable = [&](std::vector<Entry>& entries) {
        const uint8_t formatCount = cursor.u8();
        std::vector<std::pair<uint64_t, uint64_t>> format;
        for (uint8_t i = 0; i < formatCount && !cursor.failed(); ++i) {
            const uint64_t content = cursor.uleb();
            format.push_back({content, cursor.uleb()});
        }
        const uint64_t count = cursor.uleb();
        // Bounds the work before the loop: a count larger than the bytes left is refused, even if
        // the format has no fields and entries would take no bytes at all.
        if (cursor.failed() || count > MaximumTableEntries || count > cursor.left()) return false;
        for (uint64_t i = 0; i < count; ++i) {
            Entry entry;
            for (const auto& [content, form] : format) {
                std::string text;
                uint64_t value = 0;
                // Each form must consume exactly its own bytes even when the value is not wanted,
                // because entries carry no length and the next field starts where this one stops.
                switch (form) {
                case FormString: text = cursor.text(); break;
                case FormLineStrp: text = textAt(lineStrings_, cursor.sized(header.offsetSize)); break;
                case FormStrp: text = textAt(strings_, cursor.sized(header.offsetSize)); break;
                case FormUdata: value = cursor.uleb(); break;
                case FormSdata: cursor.sleb(); break;
                case FormData1: value = cursor.u8(); break;
                case FormData2: value = cursor.u16(); break;
                case FormData4: value = cursor.u32(); break;
                case FormData8: value = cursor.u64(); break;
                case FormData16: cursor.skip(16); break;
                case FormBlock: cursor.skip(cursor.uleb()); break;
                case FormBlock1: cursor.skip(cursor.u8()); break;
                default: return false;  // a form these tables do not use (string indexes need .debug_info)
                }
                if (content == ContentPath) entry.name = text;
                if (content == ContentDirectoryIndex) entry.folder = value;
            }
            if (cursor.failed()) return false;
            entries.push_back(std::move(entry));
        }
        return true;
    };
    std::vector<Entry> folderEntries;
    // The order matters: the file table follows the folder table directly, and both calls move the
    // same cursor.
    if (!readTable(folderEntries) || !readTable(files) || index >= files.size()) return std::string();
    for (Entry& folder : folderEntries) folders.push_back(std::move(folder.name));
    const Entry& entry = files[index];
    if (isAbsolute(entry.name)) return entry.name;
    std::string folder = entry.folder < folders.size() ? folders[entry.folder] : std::string();
    // Folder 0 is the compilation's own; others that are relative lie below it.
    if (entry.folder != 0 && !folders.empty() && !isAbsolute(folder)) folder = joined(folders[0], folder);
    return joined(folder, entry.name);
}

}  // namespace minidump
