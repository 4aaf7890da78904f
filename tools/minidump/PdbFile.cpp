/*
 * Reads a PDB held in memory: which build it belongs to, its function names and its line tables.
 * open checks the container, loads the stream directory and notes the streams needed later; the
 * other readers then put a stream together from its scattered blocks through readStream and walk
 * its records. Addresses are stored as section and offset, so the callers pass the image's section
 * list to turn them into RVAs. Sizes from the file are compared with the bytes left before they
 * are used, and a malformed record ends its list while what was read before it is kept. open does
 * not compare identities; that is left to belongsTo.
 */
#include "tools/minidump/PdbFile.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "tools/minidump/LittleEndian.h"

namespace minidump {
namespace {

// Split in two because a hex escape takes in the hex digits that follow: the D of DS would become
// part of \x1a. The closing NUL of the literal is the 32nd byte.
const char MsfMagic[32] = "Microsoft C/C++ MSF 7.00\r\n\x1a"
                          "DS\0\0";
constexpr uint32_t PdbInfoStream = 1;
constexpr uint32_t DbiStream = 3;
constexpr size_t DbiHeaderSize = 64;
constexpr size_t ModuleInfoFixedSize = 64;
constexpr uint16_t PublicSymbolKind = 0x110E;  // S_PUB32
constexpr uint32_t PublicIsFunction = 0x2;
// S_LPROC32, S_GPROC32 and their forms that name an item id in place of a type.
constexpr uint16_t ProcedureKinds[] = {0x110F, 0x1110, 0x1146, 0x1147};
constexpr uint32_t ModuleSignatureC13 = 4;
constexpr uint32_t LinesSubsection = 0xF2;          // DEBUG_S_LINES
constexpr uint32_t FileChecksumsSubsection = 0xF4;  // DEBUG_S_FILECHKSMS
constexpr uint16_t LinesHaveColumns = 0x1;
constexpr uint32_t NamesSignature = 0xEFFEEFFE;
// Lines the compiler marks as hidden code.
constexpr uint32_t HiddenLines[] = {0xFEEFEE, 0xF00F00};
constexpr size_t MaximumNameLength = 4096;

// A name of at most MaximumNameLength bytes at `at`, within `end`.
std::string cName(const std::vector<uint8_t>& bytes, size_t at, size_t end) {
    // A name that lacks its NUL stops at end, so a damaged record cannot run into the next one.
    if (at >= end || end > bytes.size()) return std::string();
    const char* name = reinterpret_cast<const char*>(&bytes[at]);
    return std::string(name, strnlen(name, std::min(end - at, MaximumNameLength)));
}

// Segments count from 1: segment 1 at 0x1000 with offset 0x20 gives 0x1020. Segment 0, a number
// past the list and a sum beyond 32 bits are refused, and rva is then left unchanged.
bool sectionOffset(const std::vector<ImageSection>& sections, uint16_t segment, uint32_t offset, uint32_t& rva) {
    if (segment < 1 || segment > sections.size()) return false;
    const uint64_t value = uint64_t(sections[segment - 1].virtualAddress) + offset;
    if (value > UINT32_MAX) return false;
    rva = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

// Joins the blocks in list order and cuts the last to what remains: 5000 bytes in blocks of 4096
// are copied as 4096 and 904. The list must have as many blocks as the size needs, or the final
// comparison fails.
bool PdbFile::gather(const std::vector<uint32_t>& blocks, uint64_t size, std::vector<uint8_t>& out) const {
    out.clear();
    for (uint32_t block : blocks) {
        const uint64_t from = uint64_t(block) * blockSize_;
        // The first test keeps the subtraction from wrapping. A block must lie completely in the
        // file, even when just part of it is used.
        if (from > bytes_.size() || blockSize_ > bytes_.size() - from) return false;
        const uint64_t part = std::min<uint64_t>(blockSize_, size - out.size());
        out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(from + part));
    }
    return out.size() == size;
}

// Reads the file's first block, then the directory, which is itself scattered over blocks listed
// in a block map. On success streams_ holds the size of each stream and where its block numbers
// start.
bool PdbFile::openContainer() {
    if (bytes_.size() < 56 || std::memcmp(bytes_.data(), MsfMagic, sizeof MsfMagic) != 0) return false;
    blockSize_ = loadU32(&bytes_[32]);
    if (blockSize_ != 512 && blockSize_ != 1024 && blockSize_ != 2048 && blockSize_ != 4096) return false;
    const uint32_t directoryBytes = loadU32(&bytes_[44]);
    const uint64_t blockMap = uint64_t(loadU32(&bytes_[52])) * blockSize_;
    // Rounded up: a directory of 5000 bytes in blocks of 4096 takes two blocks, so the map holds
    // two 4-byte numbers.
    const uint64_t directoryBlocks = (uint64_t(directoryBytes) + blockSize_ - 1) / blockSize_;
    if (directoryBytes > bytes_.size() || blockMap > bytes_.size() || directoryBlocks * 4 > bytes_.size() - blockMap)
        return false;
    std::vector<uint32_t> blocks;
    for (uint64_t i = 0; i < directoryBlocks; ++i) blocks.push_back(loadU32(&bytes_[blockMap + 4 * i]));
    if (!gather(blocks, directoryBytes, directory_) || directory_.size() < 4) return false;
    const uint64_t count = loadU32(directory_.data());
    if (count > (directory_.size() - 4) / 4) return false;
    // The directory holds the stream count, a size for each stream, then their block lists in the
    // same order. With sizes 5000 and 100 and blocks of 4096, the lists start at 12 and 20.
    uint64_t at = 4 + 4 * count;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t size = loadU32(&directory_[4 + 4 * i]);
        // It has no blocks, but still gets an entry so that later streams keep their index.
        if (size == 0xFFFFFFFFu) size = 0;  // a stream that is not there
        const uint64_t blockCount = (uint64_t(size) + blockSize_ - 1) / blockSize_;
        // The position does not pass the directory's end: the count check above ensures it at the
        // start and this test for each step. readStream relies on it and reads the block numbers
        // unchecked.
        if (blockCount > (directory_.size() - at) / 4) return false;
        streams_.push_back({size, at});
        at += 4 * blockCount;
    }
    return true;
}

// Fails for an index outside the directory, such as the 0xFFFF of a module without a stream, and
// then leaves out as it was. An empty stream succeeds with no bytes.
bool PdbFile::readStream(uint32_t index, std::vector<uint8_t>& out) const {
    if (index >= streams_.size()) return false;
    const Stream& s = streams_[index];
    std::vector<uint32_t> blocks;
    for (uint64_t i = 0; i < (uint64_t(s.size) + blockSize_ - 1) / blockSize_; ++i)
        blocks.push_back(loadU32(&directory_[s.blocksAt + 4 * i]));
    return gather(blocks, s.size, out);
}

std::optional<PdbFile> PdbFile::open(std::vector<uint8_t> bytes) {
    PdbFile file;
    file.bytes_ = std::move(bytes);
    std::vector<uint8_t> info, dbi;
    // The info stream must hold 28 bytes: three 4-byte fields, the age being the third, and the
    // 16-byte GUID.
    if (!file.openContainer() || !file.readStream(PdbInfoStream, info) || info.size() < 28 ||
        !file.readStream(DbiStream, dbi) || dbi.size() < DbiHeaderSize)
        return std::nullopt;
    file.infoAge_ = loadU32(&info[8]);
    std::memcpy(file.guid_, &info[12], 16);
    file.debugInfoAge_ = loadU32(&dbi[8]);
    file.symbolRecordStream_ = loadU16(&dbi[20]);

    // The named stream map after the info stream's header: a string buffer,
    // then a hash table of (offset of the name, stream index) pairs.
    size_t at = 28;
    if (at + 4 <= info.size()) {
        const uint32_t stringBytes = loadU32(&info[at]);
        const size_t strings = at + 4;
        // A damaged map does not make open fail. namesStream_ then stays unset, and the lines lose
        // their file names but not their numbers.
        if (stringBytes <= info.size() - strings) {
            at = strings + stringBytes;
            if (at + 8 <= info.size()) {
                // The number of occupied buckets comes first and is passed over, since the bit
                // words below tell which ones are filled.
                const uint32_t capacity = loadU32(&info[at + 4]);
                at += 8;
                std::vector<uint32_t> present;
                bool ok = at + 4 <= info.size();
                const uint32_t presentWords = ok ? loadU32(&info[at]) : 0;
                ok = ok && presentWords <= (info.size() - at - 4) / 4;
                for (uint32_t i = 0; ok && i < presentWords; ++i) present.push_back(loadU32(&info[at + 4 + 4 * i]));
                at += 4 + 4 * size_t(presentWords);
                // The words for deleted buckets are skipped, but their length is needed to find
                // the pairs behind them.
                const uint32_t deletedWords = ok && at + 4 <= info.size() ? loadU32(&info[at]) : 0;
                ok = ok && at + 4 <= info.size() && deletedWords <= (info.size() - at - 4) / 4;
                at += 4 + 4 * size_t(deletedWords);
                // Bounded by the bits that are there as well as by the capacity, so a huge
                // capacity cannot index past present.
                for (uint64_t bucket = 0; ok && bucket < capacity && bucket < 32 * uint64_t(presentWords); ++bucket) {
                    // Bucket 37 is bit 5 of word 1. An empty bucket stores no pair, so the
                    // position must not move for it.
                    if ((present[bucket / 32] & (1u << (bucket % 32))) == 0) continue;
                    if (at + 8 > info.size()) break;
                    const uint32_t nameOffset = loadU32(&info[at]), stream = loadU32(&info[at + 4]);
                    at += 8;
                    if (nameOffset < stringBytes &&
                        cName(info, strings + nameOffset, strings + stringBytes) == "/names")
                        file.namesStream_ = stream;
                }
            }
        }
    }

    // The modules: each entry is a fixed part, two names, and padding to 4.
    const uint32_t moduleBytes = loadU32(&dbi[24]);
    // A module list said to be longer than the stream is treated as empty, so the PDB still gives
    // its public symbols.
    const size_t modulesEnd = moduleBytes <= dbi.size() - DbiHeaderSize ? DbiHeaderSize + moduleBytes : DbiHeaderSize;
    for (size_t entry = DbiHeaderSize; entry + ModuleInfoFixedSize <= modulesEnd;) {
        Module module;
        module.stream = loadU16(&dbi[entry + 34]);
        module.symbolBytes = loadU32(&dbi[entry + 36]);
        module.c11Bytes = loadU32(&dbi[entry + 40]);
        module.c13Bytes = loadU32(&dbi[entry + 44]);
        file.modules_.push_back(module);
        size_t names = entry + ModuleInfoFixedSize;
        // Skips the module name and the object file name, each ended by a NUL, to find where the
        // entry stops.
        for (int name = 0; name < 2 && names < modulesEnd; ++name) {
            while (names < modulesEnd && dbi[names] != 0) ++names;
            ++names;
        }
        // Entries start on multiples of 4: names ending at 0x8D put the next one at 0x90. The
        // fixed part makes each step at least 64 bytes, so the loop ends.
        entry = (names + 3) & ~size_t(3);
    }
    return file;
}

// The info and DBI streams carry an age each, and the two can differ in one file, so a match with
// either is enough. The GUID must match in full.
bool PdbFile::belongsTo(const CodeViewRecord& identity) const {
    return identity.format == "RSDS" && std::memcmp(guid_, identity.guid, 16) == 0 &&
           (debugInfoAge_ == identity.age || infoAge_ == identity.age);
}

std::vector<ImageSymbol> PdbFile::publicFunctions(const std::vector<ImageSection>& sections) const {
    std::vector<ImageSymbol> symbols;
    std::vector<uint8_t> records;
    if (!readStream(symbolRecordStream_, records)) return symbols;
    for (size_t at = 0; at + 4 <= records.size();) {
        const size_t length = loadU16(&records[at]);
        // The length does not count its own two bytes, hence the 2 added here.
        const size_t end = at + 2 + length;
        // A record too short for its kind would leave the walk out of step, so reading stops there
        // with the symbols found so far.
        if (length < 2 || end > records.size()) break;
        // The 10 bytes after the kind are flags, offset and segment, which puts the name at byte
        // 14. A length of 18 ends the record at byte 20 and leaves six bytes for the name.
        if (loadU16(&records[at + 2]) == PublicSymbolKind && length >= 2 + 10) {
            const uint32_t flags = loadU32(&records[at + 4]);
            const uint32_t offset = loadU32(&records[at + 8]);
            const uint16_t segment = loadU16(&records[at + 12]);
            std::string name = cName(records, at + 14, end);
            uint32_t rva = 0;
            if ((flags & PublicIsFunction) && !name.empty() && sectionOffset(sections, segment, offset, rva))
                symbols.push_back({rva, std::move(name)});
        }
        at = end;
    }
    return symbols;
}

// Walks the symbol part of each module's own stream, where static functions are listed too.
// Modules without a stream or with another signature are passed over.
std::vector<SizedSymbol> PdbFile::procedures(const std::vector<ImageSection>& sections) const {
    std::vector<SizedSymbol> symbols;
    std::vector<uint8_t> stream;
    for (const Module& module : modules_) {
        if (!readStream(module.stream, stream) || stream.size() < 4 || loadU32(stream.data()) != ModuleSignatureC13)
            continue;
        // symbolBytes counts the signature as well, so it is an end measured from the start of the
        // stream, and the records begin at 4.
        const size_t end = std::min<size_t>(stream.size(), module.symbolBytes);
        for (size_t at = 4; at + 4 <= end;) {
            const size_t length = loadU16(&stream[at]);
            const size_t next = at + 2 + length;
            if (length < 2 || next > end) break;
            const uint16_t kind = loadU16(&stream[at + 2]);
            // Parent, end and next, code size, debug start and end, type, offset, segment, flags, name.
            if (std::find(std::begin(ProcedureKinds), std::end(ProcedureKinds), kind) != std::end(ProcedureKinds) &&
                length >= 2 + 35) {
                // Parent, end and next take bytes 4 to 15, so the code size is at 16. The
                // remaining fields put the offset at 32, the segment at 36, the flags at 38 and
                // the name at 39.
                const uint32_t size = loadU32(&stream[at + 16]);
                const uint32_t offset = loadU32(&stream[at + 32]);
                const uint16_t segment = loadU16(&stream[at + 36]);
                std::string name = cName(stream, at + 39, next);
                uint32_t rva = 0;
                // Size 0 is left out because SymbolTable takes 0 to mean that the size is unknown.
                if (!name.empty() && size > 0 && sectionOffset(sections, segment, offset, rva))
                    symbols.push_back({rva, size, std::move(name)});
            }
            at = next;
        }
    }
    return symbols;
}

std::string PdbFile::nameAt(const std::vector<uint8_t>& names, uint32_t offset) const {
    // The string table: signature, hash version, size of the strings, strings.
    if (names.size() < 12 || loadU32(names.data()) != NamesSignature) return std::string();
    const uint32_t size = loadU32(&names[8]);
    // The offset counts from the first string, behind the 12 header bytes, and must lie within the
    // strings' stated size.
    if (size > names.size() - 12 || offset >= size) return std::string();
    return cName(names, 12 + size_t(offset), 12 + size_t(size));
}

PdbFile::Lines PdbFile::lines(const std::vector<ImageSection>& sections) const {
    Lines lines;
    std::vector<uint8_t> names, stream;
    // A failed read leaves names empty. nameAt then returns empty strings, and the line numbers
    // are still read.
    if (namesStream_ != UINT32_MAX) readStream(namesStream_, names);
    // Shared by the modules, so a header used in many of them has a single place in lines.files.
    std::map<std::string, uint32_t> fileIndex;
    for (const Module& module : modules_) {
        if (lines.rows.size() >= MaximumLineRows) break;
        if (!readStream(module.stream, stream) || stream.size() < 4) continue;
        // The line data lies behind the symbols and the older C11 line data. The sum is taken in
        // 64 bits, since two large 32-bit sizes could wrap and pass the check.
        const uint64_t c13Start = uint64_t(module.symbolBytes) + module.c11Bytes;
        if (c13Start > stream.size() || module.c13Bytes > stream.size() - c13Start) continue;
        const size_t begin = static_cast<size_t>(c13Start), end = begin + module.c13Bytes;
        // The checksums subsection names each file the line blocks point to by its offset.
        std::map<uint32_t, uint32_t> filesOfModule;  // offset in the checksums -> index in lines.files
        // Two passes, because a line subsection may stand before the checksums that its file
        // offsets refer to. The first pass fills filesOfModule and the second reads the rows.
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t at = begin; at + 8 <= end;) {
                const uint32_t kind = loadU32(&stream[at]), length = loadU32(&stream[at + 4]);
                if (length > end - at - 8) break;
                const size_t data = at + 8, dataEnd = data + length;
                if (pass == 0 && kind == FileChecksumsSubsection) {
                    for (size_t entry = data; entry + 6 <= dataEnd;) {
                        const std::string name = nameAt(names, loadU32(&stream[entry]));
                        auto inserted = fileIndex.emplace(name, static_cast<uint32_t>(lines.files.size()));
                        if (inserted.second) lines.files.push_back(name);
                        filesOfModule[static_cast<uint32_t>(entry - data)] = inserted.first->second;
                        // An entry is a 4-byte name offset, a checksum length, a checksum kind and
                        // the checksum, padded to 4. A 16-byte checksum makes 22 bytes, so from
                        // offset 0 the next entry is at 24, the value a line block would use for
                        // it.
                        entry = (entry + 6 + stream[entry + 4] + 3) & ~size_t(3);
                    }
                }
                if (pass == 1 && kind == LinesSubsection && length >= 12) {
                    // Header: offset, segment, flags, code size; then blocks of one file each.
                    uint32_t start = 0;
                    const uint16_t flags = loadU16(&stream[data + 6]);
                    const uint32_t codeSize = loadU32(&stream[data + 8]);
                    if (sectionOffset(sections, loadU16(&stream[data + 4]), loadU32(&stream[data]), start)) {
                        // Counts 8 bytes for a row and 4 more for its columns. It serves to check
                        // the block's size; the two parts are not interleaved.
                        const size_t rowSize = (flags & LinesHaveColumns) ? 12 : 8;
                        for (size_t block = data + 12; block + 12 <= dataEnd;) {
                            const uint32_t fileOffset = loadU32(&stream[block]);
                            const uint32_t count = loadU32(&stream[block + 4]);
                            const uint32_t blockSize = loadU32(&stream[block + 8]);
                            // At least 12 bytes are required so that the loop moves on. Dividing
                            // the room left by the row size avoids a product of count that could
                            // overflow.
                            if (blockSize < 12 || blockSize > dataEnd - block || count > (blockSize - 12) / rowSize)
                                break;
                            auto file = filesOfModule.find(fileOffset);
                            // UINT32_MAX marks an unknown file, and the rows are kept without a
                            // name.
                            const uint32_t fileNumber = file == filesOfModule.end() ? UINT32_MAX : file->second;
                            // The columns follow the last row. With three rows, the rows start at
                            // 12, 20 and 28 in the block and the columns at 36, 40 and 44.
                            const size_t columns = block + 12 + 8 * size_t(count);
                            for (uint32_t i = 0; i < count && lines.rows.size() < MaximumLineRows; ++i) {
                                const size_t row = block + 12 + 8 * size_t(i);
                                const uint32_t line = loadU32(&stream[row + 4]) & 0xFFFFFF;
                                if (std::find(std::begin(HiddenLines), std::end(HiddenLines), line) !=
                                    std::end(HiddenLines))
                                    continue;
                                const uint64_t rva = uint64_t(start) + loadU32(&stream[row]);
                                if (rva > UINT32_MAX) continue;
                                LineRow entry;
                                entry.rva = static_cast<uint32_t>(rva);
                                entry.line = line;
                                entry.file = fileNumber;
                                // Just the first 16 bits, the start column, are taken; the end
                                // column follows them.
                                if (rowSize == 12) entry.column = loadU16(&stream[columns + 4 * size_t(i)]);
                                lines.rows.push_back(entry);
                            }
                            block += blockSize;
                        }
                        if (uint64_t(start) + codeSize <= UINT32_MAX)
                            lines.rows.push_back({start + codeSize, 0, UINT32_MAX, 0});
                    }
                }
                // The padding is not counted in the subsection's length, so the next header is
                // found by rounding up to 4.
                at = (dataEnd + 3) & ~size_t(3);
            }
        }
    }
    // The end of a block sorts before a row that starts at the same address.
    std::stable_sort(lines.rows.begin(), lines.rows.end(), [](const LineRow& a, const LineRow& b) {
        return a.rva != b.rva ? a.rva < b.rva : (a.line == 0 && b.line != 0);
    });
    return lines;
}

// No value means that the PDB cannot be read or is of another build. An empty list means that it
// fits but names no functions.
std::optional<std::vector<ImageSymbol>> readPdbPublicFunctions(const std::vector<uint8_t>& pdb,
                                                               const CodeViewRecord& identity,
                                                               const std::vector<ImageSection>& sections) {
    std::optional<PdbFile> file = PdbFile::open(pdb);
    if (!file || !file->belongsTo(identity)) return std::nullopt;
    return file->publicFunctions(sections);
}

}  // namespace minidump
