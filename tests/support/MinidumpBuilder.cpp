#include "tests/support/MinidumpBuilder.h"

#include <cstring>
#include <cwchar>
#include <memory>

#include "zefrInterface.h"

namespace zefr_test {

MinidumpBuilder::MinidumpBuilder() : bytes_(32, 0) {}

uint32_t MinidumpBuilder::append(const std::vector<uint8_t>& bytes) {
    uint32_t rva = static_cast<uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return rva;
}

uint32_t MinidumpBuilder::appendString(const std::u16string& text) {
    Record record;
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
    for (size_t i = 0; i < fieldUnits; ++i) u16(i < text.size() ? text[i] : 0);
    return *this;
}

namespace {

// Copies a text into a fixed field, cut so that its last character is NUL.
template <size_t N>
void setText(wchar_t (&field)[N], const std::wstring& text) {
    const size_t length = text.size() < N ? text.size() : N - 1;
    std::wmemcpy(field, text.data(), length);
    field[length] = L'\0';
}

template <class Record>
std::vector<uint8_t> bytesOf(const Record& record) {
    const uint8_t* start = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(start, start + sizeof(record));
}

}  // namespace

std::vector<uint8_t> applicationInformationStream(const std::wstring& product, const std::wstring& version) {
    // Too large for a test thread's stack.
    const auto record = std::make_unique<ZEFR_APPLICATION_INFORMATION>();
    setText(record->text32, product);
    setText(record->text552, version);
    return bytesOf(*record);
}

std::vector<uint8_t> contextStream(uint32_t flags, const std::wstring& environment, const std::wstring& release,
                                   const std::wstring& userId, const std::vector<ReportTagText>& tags) {
    const auto record = std::make_unique<ZEFR_CONTEXT_STREAM>();
    record->size = sizeof(ZEFR_CONTEXT_STREAM);
    record->version = ZEFR_CONTEXT_STREAM_VERSION;
    record->flags = flags;
    setText(record->environment, environment);
    setText(record->release, release);
    setText(record->userId, userId);
    for (const ReportTagText& tag : tags) {
        if (record->tagCount == ZEFR_MAXIMUM_TAGS) break;
        setText(record->tags[record->tagCount].key, tag.key);
        setText(record->tags[record->tagCount].value, tag.value);
        ++record->tagCount;
    }
    return bytesOf(*record);
}

std::vector<uint8_t> breadcrumbsStream(const std::vector<ReportBreadcrumbText>& breadcrumbs) {
    ZEFR_BREADCRUMBS_STREAM header = {};
    header.size = sizeof(header);
    header.version = ZEFR_CONTEXT_STREAM_VERSION;
    header.count = static_cast<uint32_t>(breadcrumbs.size());
    header.entrySize = sizeof(ZEFR_BREADCRUMB);
    std::vector<uint8_t> bytes = bytesOf(header);
    for (const ReportBreadcrumbText& crumb : breadcrumbs) {
        ZEFR_BREADCRUMB entry = {};
        entry.time = crumb.time;
        entry.level = crumb.level;
        setText(entry.category, crumb.category);
        setText(entry.message, crumb.message);
        const std::vector<uint8_t> more = bytesOf(entry);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
}

std::vector<uint8_t> attachmentsStream(const std::vector<ReportAttachmentEntry>& attachments) {
    ZEFR_ATTACHMENTS_STREAM header = {};
    header.size = sizeof(header);
    header.version = ZEFR_CONTEXT_STREAM_VERSION;
    header.count = static_cast<uint32_t>(attachments.size());
    header.entrySize = sizeof(ZEFR_ATTACHMENT);
    std::vector<uint8_t> bytes = bytesOf(header);
    for (const ReportAttachmentEntry& attachment : attachments) {
        ZEFR_ATTACHMENT entry = {};
        entry.size = attachment.size;
        entry.outcome = attachment.outcome;
        entry.error = attachment.error;
        setText(entry.name, attachment.name);
        setText(entry.source, attachment.source);
        const std::vector<uint8_t> more = bytesOf(entry);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
}

}  // namespace zefr_test
