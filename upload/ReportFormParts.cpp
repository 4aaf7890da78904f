/*
 * Turns what a dump's report holds into the named text parts and the attachment list that one
 * upload service takes. recordFormParts and contextFormParts each build a fresh list of parts, and
 * attachmentParts picks the copied files worth sending. The helpers at the top clean tag keys, tag
 * values and file names before these reach a part's name or header. Values that are absent or not
 * allowed are left out without an error. No state is shared, so the functions can be called in any
 * order.
 */
#include "upload/ReportFormParts.h"

#include <windows.h>

#include <cstdio>

#include "placement/DumpPlacement.h"
#include "upload/ClientFormParts.h"
#include "upload/Utf8.h"

namespace ZEFR {
namespace {

// Sentry's rule for a tag's key: 1 to 32 of letters, digits and "_.:-".
// The other services get the same keys, so a key is one form-part name
// everywhere.
bool isTagKey(const std::wstring& key) {
    // The length is in UTF-16 units, but only ASCII passes the loop below, so an accepted key has
    // as many bytes in UTF-8. Brackets are refused too, so a key cannot break out of
    // "sentry[tags][KEY]".
    if (key.empty() || key.size() > 32) return false;
    for (wchar_t c : key) {
        const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' ||
                        c == L'.' || c == L':' || c == L'-';
        if (!ok) return false;
    }
    return true;
}

// A tag's value on one line: Sentry refuses line breaks in it.
std::string oneLine(const std::wstring& text) {
    std::string value = toUtf8(text);
    // Going byte by byte is right for UTF-8, since each byte of a multi-byte character is 0x80 or
    // more. Without the cast a signed char would make those bytes negative and turn them into
    // spaces. "a\r\nb" becomes "a", two spaces, "b".
    for (char& c : value) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return value;
}

// Empty text makes no part, so callers can pass optional values unchecked.
void add(FormParts& parts, const std::string& name, const std::wstring& text) {
    if (!text.empty()) parts.push_back(FormPart{name, toUtf8(text)});
}

// A file name that goes into a part's header as it is: letters, digits and
// "._-", no leading dot; anything else becomes "_".
std::string plainFileName(const std::wstring& name) {
    std::string plain;
    for (wchar_t c : name) {
        const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
                        c == L'-' || c == L'_';
        // One "_" stands for each UTF-16 unit, so a character outside the basic plane gives two.
        // Different names can end up alike: "a b.txt" and "a_b.txt" both give "a_b.txt".
        plain += ok ? static_cast<char>(c) : '_';
        // The cut at 80 characters can take off the extension of a long name.
        if (plain.size() == 80) break;
    }
    if (!plain.empty() && plain[0] == '.') plain[0] = '_';
    return plain.empty() ? std::string("attachment") : plain;
}

}  // namespace

// The 64-bit count of 100 ns steps since 1601 (UTC) is split into the two halves FILETIME wants. A
// value Windows cannot convert gives empty text, and contextFormParts then leaves out Sentry's
// timestamp part.
std::string fileTimeText(uint64_t fileTime) {
    FILETIME file = {static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    SYSTEMTIME time = {};
    if (!FileTimeToSystemTime(&file, &time)) return std::string();
    char text[40];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", time.wYear, time.wMonth, time.wDay,
                  time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    return text;
}

// An unknown level counts as "info", so the result is never null and can go straight into a
// string.
const char* breadcrumbLevelName(uint32_t level) {
    switch (level) {
    case ZEFR_BREADCRUMB_DEBUG: return "debug";
    case ZEFR_BREADCRUMB_INFO: return "info";
    case ZEFR_BREADCRUMB_WARNING: return "warning";
    case ZEFR_BREADCRUMB_ERROR: return "error";
    case ZEFR_BREADCRUMB_FATAL: return "fatal";
    default: return "info";
    }
}

FormParts recordFormParts(const DumpReport& report) {
    if (!report.processId && !report.application) return FormParts();
    // A missing process id goes in as 0 and its part is taken off again below. This holds only
    // while clientFormParts puts that part last.
    FormParts parts = clientFormParts(report.application.get(), nullptr, report.processId.value_or(0));
    // No process id recorded: the record's parts alone.
    if (!report.processId) parts.pop_back();
    return parts;
}

FormParts contextFormParts(UploadService service, const DumpReport& report) {
    FormParts parts;
    // The flags that allow breadcrumbs are in the context, so without one the report's breadcrumbs
    // stay out as well.
    if (!report.context) return parts;
    const ReportContext& context = *report.context;
    const bool sentry = service == UploadService::Sentry;
    const bool userId = (context.flags & ZEFR_CONTEXT_SEND_USER_ID) != 0;
    const bool breadcrumbs = (context.flags & ZEFR_CONTEXT_SEND_BREADCRUMBS) != 0;
    add(parts, sentry ? "sentry[environment]" : "environment", context.environment);
    add(parts, sentry ? "sentry[release]" : "release", context.release);
    if (userId) add(parts, sentry ? "sentry[user][id]" : "user_id", context.userId);
    for (const ReportTag& tag : context.tags) {
        // A tag with a bad key or no value is dropped alone; the others still go.
        if (!isTagKey(tag.key) || tag.value.empty()) continue;
        const std::string key = toUtf8(tag.key);
        parts.push_back(FormPart{sentry ? "sentry[tags][" + key + "]" : "tag_" + key, oneLine(tag.value)});
    }
    if (!breadcrumbs) return parts;
    // The index ties together the parts of one breadcrumb. The second one gives Sentry
    // "sentry[breadcrumbs][1][level]" and its siblings, and gives other services the single part
    // "breadcrumb_1", such as "2026-01-04T05:10:00.123Z warning net: timed out".
    size_t index = 0;
    for (const ReportBreadcrumb& crumb : report.breadcrumbs) {
        const std::string time = fileTimeText(crumb.time);
        const char* level = breadcrumbLevelName(crumb.level);
        if (sentry) {
            const std::string stem = "sentry[breadcrumbs][" + std::to_string(index) + "]";
            if (!time.empty()) parts.push_back(FormPart{stem + "[timestamp]", time});
            parts.push_back(FormPart{stem + "[level]", level});
            add(parts, stem + "[category]", crumb.category);
            add(parts, stem + "[message]", crumb.message);
        } else {
            parts.push_back(FormPart{"breadcrumb_" + std::to_string(index),
                                     time + " " + level + " " + toUtf8(crumb.category) + ": " + toUtf8(crumb.message)});
        }
        ++index;
    }
    return parts;
}

std::vector<AttachmentPart> attachmentParts(UploadService service, const DumpReport& report) {
    std::vector<AttachmentPart> result;
    if (service == UploadService::Bugsnag) return result;
    for (const ReportAttachment& attachment : report.attachments) {
        if (attachment.outcome != ZEFR_ATTACHMENT_COPIED && attachment.outcome != ZEFR_ATTACHMENT_CUT_SHORT) continue;
        // A name that would reach another file than one in the folder is none.
        if (!placement::isPlainName(attachment.name) || placement::isDeviceName(attachment.name)) continue;
        AttachmentPart part;
        part.name = attachment.name;
        part.fileName = plainFileName(attachment.name);
        part.fieldName = "attachment_" + part.fileName;
        // Cleaned names can coincide, so a repeated field name gets the number of attachments
        // already taken: after "a b.txt", "a_b.txt" goes under "attachment_a_b.txt_1". Its file
        // name stays as it is.
        for (const AttachmentPart& earlier : result) {
            if (earlier.fieldName == part.fieldName) part.fieldName += "_" + std::to_string(result.size());
        }
        part.recordedSize = attachment.size;
        result.push_back(std::move(part));
    }
    return result;
}

std::wstring attachmentFolderName(const std::wstring& dumpFileName) {
    const std::wstring extension = L".dmp";
    // The length test comes first because the pointer sum below would otherwise start before the
    // text. It also refuses a bare ".dmp", which would name no folder. Case does not matter:
    // "12ab.DMP" gives "12ab".
    if (dumpFileName.size() <= extension.size() ||
        _wcsicmp(dumpFileName.c_str() + dumpFileName.size() - extension.size(), extension.c_str()) != 0)
        return std::wstring();
    return dumpFileName.substr(0, dumpFileName.size() - extension.size());
}

}  // namespace ZEFR
