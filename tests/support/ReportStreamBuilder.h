// The library's report streams built by hand, for dumps of a known context
// (Windows builds only: they take their layouts from the public header).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zefr_test {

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
