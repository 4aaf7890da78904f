/*
 * Lists the functions among a PDB's public symbols, provided the file matches a given CodeView
 * record. MsfFile puts the container's streams together from scattered blocks: open() checks the
 * header and stream directory and notes where each block list lies, then stream() copies one
 * stream out, so open() has to succeed first. readPdbPublicFunctions compares GUID and age, finds
 * the symbol records through the debug info stream and turns section and offset pairs into RVAs. A
 * damaged container gives nullopt, while a damaged record only ends the list early.
 */
#include "tools/minidump/PdbFile.h"

#include <algorithm>
#include <cstring>

#include "tools/minidump/LittleEndian.h"

namespace minidump {
namespace {

// The literal is split because the D after \x1a would be read as one more hex digit. Its 31
// characters and the closing zero fill the 32 bytes.
const char MsfMagic[32] = "Microsoft C/C++ MSF 7.00\r\n\x1a"
                          "DS\0\0";
constexpr uint32_t PdbInfoStream = 1;
constexpr uint32_t DbiStream = 3;
constexpr uint16_t PublicSymbolKind = 0x110E;  // S_PUB32
constexpr uint32_t PublicIsFunction = 0x2;
constexpr size_t MaximumNameLength = 4096;

// The streams of an MSF container; every block index is checked.
class MsfFile {
public:
    explicit MsfFile(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    bool open() {
        if (bytes_.size() < 56 || std::memcmp(bytes_.data(), MsfMagic, sizeof MsfMagic) != 0) return false;
        blockSize_ = loadU32(&bytes_[32]);
        if (blockSize_ != 512 && blockSize_ != 1024 && blockSize_ != 2048 && blockSize_ != 4096) return false;
        const uint32_t directoryBytes = loadU32(&bytes_[44]);
        const uint64_t blockMap = uint64_t(loadU32(&bytes_[52])) * blockSize_;
        // Rounds up to whole blocks: 5000 bytes in blocks of 4096 take (5000 + 4095) / 4096 = 2.
        const uint64_t directoryBlocks = (uint64_t(directoryBytes) + blockSize_ - 1) / blockSize_;
        if (directoryBytes > bytes_.size() || blockMap > bytes_.size() ||
            directoryBlocks * 4 > bytes_.size() - blockMap)
            return false;
        std::vector<uint32_t> blocks;
        for (uint64_t i = 0; i < directoryBlocks; ++i) blocks.push_back(loadU32(&bytes_[blockMap + 4 * i]));
        if (!gather(blocks, directoryBytes, directory_)) return false;
        if (directory_.size() < 4) return false;
        const uint64_t count = loadU32(directory_.data());
        if (count > (directory_.size() - 4) / 4) return false;
        // Block lists start after the count and the size table, so with 3 streams the first list
        // is at 4 + 4 * 3 = 16.
        uint64_t at = 4 + 4 * count;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t size = loadU32(&directory_[4 + 4 * i]);
            if (size == 0xFFFFFFFFu) size = 0;  // a stream that is not there
            const uint64_t blockCount = (uint64_t(size) + blockSize_ - 1) / blockSize_;
            // The check keeps `at` within the directory, so the subtraction cannot wrap in the
            // next round, and stream() can read the lists without checking again.
            if (blockCount > (directory_.size() - at) / 4) return false;
            streams_.push_back({size, at});
            at += 4 * blockCount;
        }
        return true;
    }

    // A stream that is marked absent or is empty succeeds with no bytes, so callers test the size
    // before they read fields.
    bool stream(uint32_t index, std::vector<uint8_t>& out) const {
        if (index >= streams_.size()) return false;
        const Stream& s = streams_[index];
        std::vector<uint32_t> blocks;
        for (uint64_t i = 0; i < (uint64_t(s.size) + blockSize_ - 1) / blockSize_; ++i)
            blocks.push_back(loadU32(&directory_[s.blocksAt + 4 * i]));
        return gather(blocks, s.size, out);
    }

private:
    struct Stream {
        uint32_t size;
        uint64_t blocksAt;  // offset of its block list in the directory
    };

    // Joins the blocks in list order and cuts the last one to the stream's size: 5000 bytes come
    // as 4096 and 904. Even a partly used block must lie wholly in the file. After a failure `out`
    // may hold the first blocks.
    bool gather(const std::vector<uint32_t>& blocks, uint64_t size, std::vector<uint8_t>& out) const {
        out.clear();
        for (uint32_t block : blocks) {
            const uint64_t from = uint64_t(block) * blockSize_;
            if (from > bytes_.size() || blockSize_ > bytes_.size() - from) return false;
            const uint64_t part = std::min<uint64_t>(blockSize_, size - out.size());
            out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(from + part));
        }
        return out.size() == size;
    }

    // Only a reference: the file's bytes must outlive this object.
    const std::vector<uint8_t>& bytes_;
    uint32_t blockSize_ = 0;
    std::vector<uint8_t> directory_;
    std::vector<Stream> streams_;
};

}  // namespace

std::optional<std::vector<ImageSymbol>> readPdbPublicFunctions(const std::vector<uint8_t>& pdb,
                                                               const CodeViewRecord& identity,
                                                               const std::vector<ImageSection>& sections) {
    MsfFile file(pdb);
    std::vector<uint8_t> info, dbi, records;
    if (identity.format != "RSDS" || !file.open() || !file.stream(PdbInfoStream, info) || info.size() < 28 ||
        !file.stream(DbiStream, dbi) || dbi.size() < 64)
        return std::nullopt;
    // The info stream's GUID; the age that counts is the debug info's, which
    // the info stream's may exceed.
    const uint32_t infoAge = loadU32(&info[8]), dbiAge = loadU32(&dbi[8]);
    // One matching age is enough: a record of age 3 accepts debug info of age 3 beside an info
    // stream of age 5.
    if (std::memcmp(&info[12], identity.guid, 16) != 0 || (dbiAge != identity.age && infoAge != identity.age))
        return std::nullopt;
    if (!file.stream(loadU16(&dbi[20]), records)) return std::nullopt;
    std::vector<ImageSymbol> symbols;
    for (size_t at = 0; at + 4 <= records.size();) {
        const size_t length = loadU16(&records[at]);
        const size_t end = at + 2 + length;
        // The length does not count its own two bytes but does count the kind, so less than 2 is
        // no record. The symbols found so far are kept.
        if (length < 2 || end > records.size()) break;
        if (loadU16(&records[at + 2]) == PublicSymbolKind && length >= 2 + 10) {
            const uint32_t flags = loadU32(&records[at + 4]);
            const uint32_t offset = loadU32(&records[at + 8]);
            const uint16_t segment = loadU16(&records[at + 12]);
            const char* name = reinterpret_cast<const char*>(&records[at + 14]);
            const size_t nameLength = strnlen(name, std::min(end - (at + 14), MaximumNameLength));
            if ((flags & PublicIsFunction) && segment >= 1 && segment <= sections.size() && nameLength > 0) {
                // Segments count from 1. Segment 1 at 0x1000 with offset 0x234 gives 0x1234; the
                // 64-bit sum lets an overflow be seen and dropped.
                const uint64_t rva = uint64_t(sections[segment - 1].virtualAddress) + offset;
                if (rva <= UINT32_MAX) symbols.push_back({static_cast<uint32_t>(rva), std::string(name, nameLength)});
            }
        }
        at = end;
    }
    return symbols;
}

}  // namespace minidump
