#pragma once
// The form parts of a dump's report (DumpReport.h) in the form each service
// takes them, and the attachments that go with it as further file parts.
//
// Sentry's minidump endpoint reads a field "sentry" of the event's
// attributes, as JSON or flattened with brackets; the flattened form is
// used, one plain part per value: sentry[environment], sentry[release],
// sentry[user][id], sentry[tags][KEY] and sentry[breadcrumbs][N][...]. The
// other services get the attributes under names of their own, as
// docs/upload.md lists them. What the host did not allow (the user id, the
// breadcrumbs) never becomes a part.
#include <cstdint>
#include <string>
#include <vector>

#include "upload/DumpReport.h"
#include "upload/FormPart.h"
#include "upload/UploadService.h"

namespace ZEFR {

// The parts of the application record (product, version, app_text<offset>)
// and the process id: what a dump says of itself without a server's record.
FormParts recordFormParts(const DumpReport& report);

// The context's parts: environment, release, user id, tags, breadcrumbs.
FormParts contextFormParts(UploadService service, const DumpReport& report);

// An attachment that goes: its copy's name in the folder <dump id> beside
// the dump, the form field and file name it goes under, and the bytes that
// count (the copy's recorded size).
struct AttachmentPart {
    std::wstring name;
    std::string fieldName;
    std::string fileName;
    uint64_t recordedSize = 0;
};

// The attachments copied whole or cut short, with a single plain name, for
// the services that take them (not BugSnag, whose minidump endpoint takes
// the dump alone).
std::vector<AttachmentPart> attachmentParts(UploadService service, const DumpReport& report);

// The folder of a dump's attachments: "<dump id>" for "<dump id>.dmp";
// empty for a name without ".dmp".
std::wstring attachmentFolderName(const std::wstring& dumpFileName);

// "2026-01-04T05:10:00.123Z" for a FILETIME.
std::string fileTimeText(uint64_t fileTime);

// Sentry's name of a breadcrumb level: debug, info, warning, error, fatal.
const char* breadcrumbLevelName(uint32_t level);

}  // namespace ZEFR
