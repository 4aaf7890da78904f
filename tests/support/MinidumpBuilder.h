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

// The library's report streams (0x47670003 to 0x47670006) as the public
// header lays them out, for dumps of a known context: the library's own
// writers add them to the dumps they write.
struct ReportTagText {
    std::wstring key;
    std::wstring value;
};
struct ReportBreadcrumbText {
    uint64_t time;  // FILETIME, UTC
    uint32_t level;
    std::wstring category;
    std::wstring message;
};
struct ReportAttachmentEntry {
    uint64_t size;
    uint32_t outcome;
    uint32_t error;
    std::wstring name;
    std::wstring source;
};

// A ZEFR_APPLICATION_INFORMATION with the product name and the version.
std::vector<uint8_t> applicationInformationStream(const std::wstring& product, const std::wstring& version);
// A ZEFR_CONTEXT_STREAM.
std::vector<uint8_t> contextStream(uint32_t flags, const std::wstring& environment, const std::wstring& release,
                                   const std::wstring& userId, const std::vector<ReportTagText>& tags);
// A ZEFR_BREADCRUMBS_STREAM header and its entries.
std::vector<uint8_t> breadcrumbsStream(const std::vector<ReportBreadcrumbText>& breadcrumbs);
// A ZEFR_ATTACHMENTS_STREAM header and its entries.
std::vector<uint8_t> attachmentsStream(const std::vector<ReportAttachmentEntry>& attachments);

}  // namespace zefr_test
