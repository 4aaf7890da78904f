#include "tests/support/ReportStreamBuilder.h"

#include <cwchar>
#include <memory>

#include "zefrInterface.h"

namespace zefr_test {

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
