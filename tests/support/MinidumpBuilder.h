// Hand-made minidump files, for edge cases that no real writer produces on
// demand and for dumps of a known content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zefr_test {

class MinidumpBuilder {
public:
    MinidumpBuilder();

    // Appends raw bytes to the file and returns their RVA.
    uint32_t append(const std::vector<uint8_t>& bytes);
    // Appends a MINIDUMP_STRING (byte length, UTF-16 units, terminator).
    uint32_t appendString(const std::u16string& text);
    // Appends the content and a directory entry for it.
    void addStream(uint32_t type, const std::vector<uint8_t>& content);
    void setTimeDateStamp(uint32_t secondsSince1970) { timeDateStamp_ = secondsSince1970; }
    // The file: header, contents, directory at the end.
    std::vector<uint8_t> build() const;

private:
    uint32_t timeDateStamp_ = 0x5F000000;
    struct Entry {
        uint32_t type, size, rva;
    };
    std::vector<uint8_t> bytes_;
    std::vector<Entry> entries_;
};

// Little-endian record assembly for the builder.
class Record {
public:
    Record& u16(uint16_t value);
    Record& u32(uint32_t value);
    Record& u64(uint64_t value);
    Record& zeros(size_t count);
    Record& text(const std::u16string& text, size_t fieldUnits);  // fixed field, zero-filled
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace zefr_test
