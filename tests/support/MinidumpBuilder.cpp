/*
 * Assembles a minidump in memory. Contents go behind 32 bytes kept free for the header, and each
 * append returns the offset where its bytes begin; build then adds the directory and fills in the
 * header. It works on a copy, so more streams can be added and build called again.
 */
#include "tests/support/MinidumpBuilder.h"

#include <cstring>

namespace zefr_test {

// Because of these 32 bytes the first append returns 32, and no content overlaps the header.
MinidumpBuilder::MinidumpBuilder() : bytes_(32, 0) {}

uint32_t MinidumpBuilder::append(const std::vector<uint8_t>& bytes) {
    uint32_t rva = static_cast<uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return rva;
}

uint32_t MinidumpBuilder::appendString(const std::u16string& text) {
    Record record;
    // The length is in bytes and leaves out the terminator: "ab" stores 4 and takes 10 bytes in
    // all.
    record.u32(static_cast<uint32_t>(text.size() * 2));
    for (char16_t unit : text) record.u16(unit);
    record.u16(0);
    return append(record.bytes());
}

void MinidumpBuilder::addStream(uint32_t type, const std::vector<uint8_t>& content) {
    uint32_t rva = append(content);
    entries_.push_back({type, static_cast<uint32_t>(content.size()), rva});
}

std::vector<uint8_t> MinidumpBuilder::build() const {
    Record directory;
    for (const Entry& entry : entries_) directory.u32(entry.type).u32(entry.size).u32(entry.rva);
    std::vector<uint8_t> file = bytes_;
    uint32_t directoryRva = static_cast<uint32_t>(file.size());
    file.insert(file.end(), directory.bytes().begin(), directory.bytes().end());
    Record header;
    header.u32(0x504D444D).u32(0xA793).u32(static_cast<uint32_t>(entries_.size())).u32(directoryRva);
    header.u32(0).u32(timeDateStamp_).u64(0);
    std::memcpy(file.data(), header.bytes().data(), 32);
    return file;
}

Record& Record::u16(uint16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value));
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
    return *this;
}

Record& Record::u32(uint32_t value) {
    // The low half goes first: 0x11223344 becomes 44 33 22 11.
    return u16(static_cast<uint16_t>(value)).u16(static_cast<uint16_t>(value >> 16));
}

Record& Record::u64(uint64_t value) {
    return u32(static_cast<uint32_t>(value)).u32(static_cast<uint32_t>(value >> 32));
}

Record& Record::zeros(size_t count) {
    bytes_.insert(bytes_.end(), count, 0);
    return *this;
}

Record& Record::text(const std::u16string& text, size_t fieldUnits) {
    // A text that fills the field gets no terminator, and a longer one is cut: "abc" in 2 units
    // leaves "ab".
    for (size_t i = 0; i < fieldUnits; ++i) u16(i < text.size() ? text[i] : 0);
    return *this;
}

}  // namespace zefr_test
