/*
 * Works out how a dump goes to a crash-ingestion service and how the event id is found in the
 * reply. UploadTarget::of settles the service, the compression and the body limit, with the
 * service either given or told from the URL's path. uploadFormParts then merges the form parts for
 * that target and, for Sentry, derives an event id and a release from the dump. After the request,
 * eventIdOfAnswer reads the header or body in the way that fits the service. The functions keep no
 * state between calls, and an id that cannot be found is an empty string.
 */
#include "upload/UploadService.h"

#include <cwctype>

#include "upload/Utf8.h"

namespace ZEFR {
namespace {

// Sentry's hosted ingestion refuses larger request bodies with 413.
const uint64_t kSentryMaxBodyBytes = 20ull * 1024 * 1024;
const size_t kMaxEventIdLength = 100;

// An empty text is refused, so "/api//minidump/" is not taken for a project. The range check
// admits ASCII digits alone, whatever the locale.
bool isDigits(const std::wstring& text) {
    if (text.empty()) return false;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
    }
    return true;
}

// Names are compared exactly, case included.
bool hasPart(const FormParts& parts, const char* name) {
    for (const FormPart& part : parts) {
        if (part.name == name) return true;
    }
    return false;
}

// The first part of that name wins. An absent part and one with an empty value both give an empty
// string, so callers test for empty.
std::string partValue(const FormParts& parts, const char* name) {
    for (const FormPart& part : parts) {
        if (part.name == name) return part.value;
    }
    return std::string();
}

// The text of a JSON string member `key`, looked for plainly: the services'
// answers are small flat objects.
std::optional<std::string> jsonText(const std::string& body, const std::string& key) {
    // For {"id":"ab12"} and the key id: the quoted key is at 1, the colon at 5, the opening quote
    // at 6 and the closing one at 11, which leaves the 4 characters from 7, ab12. The quotes in
    // the search keep "id" from matching inside "_rxid".
    const size_t at = body.find("\"" + key + "\"");
    if (at == std::string::npos) return std::nullopt;
    const size_t colon = body.find(':', at + key.size() + 2);
    if (colon == std::string::npos) return std::nullopt;
    const size_t open = body.find('"', colon + 1);
    if (open == std::string::npos) return std::nullopt;
    const size_t close = body.find('"', open + 1);
    if (close == std::string::npos) return std::nullopt;
    return printableExcerpt(body.substr(open + 1, close - open - 1), kMaxEventIdLength);
}

}  // namespace

// Exact lower-case words; anything else gives nothing, which leaves the caller to report the bad
// option.
std::optional<UploadService> parseUploadService(const std::wstring& text) {
    if (text == L"sentry") return UploadService::Sentry;
    if (text == L"bugsnag") return UploadService::Bugsnag;
    if (text == L"backtrace") return UploadService::Backtrace;
    if (text == L"generic") return UploadService::Generic;
    return std::nullopt;
}

std::optional<UploadCompression> parseUploadCompression(const std::wstring& text) {
    if (text == L"gzip") return UploadCompression::Gzip;
    if (text == L"none") return UploadCompression::None;
    return std::nullopt;
}

const char* serviceName(UploadService service) {
    switch (service) {
    case UploadService::Sentry: return "sentry";
    case UploadService::Bugsnag: return "bugsnag";
    case UploadService::Backtrace: return "backtrace";
    case UploadService::Generic: return "generic";
    }
    return "generic";
}

UploadService detectUploadService(const UploadUrl& url) {
    // The query is cut off first, so that an /api/ inside a parameter cannot decide the service.
    // Without a '?' find gives npos and substr keeps the whole path.
    std::wstring path = url.pathAndQuery().substr(0, url.pathAndQuery().find(L'?'));
    for (wchar_t& c : path) c = static_cast<wchar_t>(std::towlower(c));
    // Searching on from at + 1 finds overlapping places too: in /api/api/42/minidump/ the first
    // project would be "api", which is no number, and the second, starting at the slash they
    // share, is 42.
    for (size_t at = path.find(L"/api/"); at != std::wstring::npos; at = path.find(L"/api/", at + 1)) {
        const size_t projectStart = at + 5;
        const size_t projectEnd = path.find(L'/', projectStart);
        // A later "/api/" would need a slash in the range just searched, so there is nothing more
        // to find.
        if (projectEnd == std::wstring::npos) break;
        if (isDigits(path.substr(projectStart, projectEnd - projectStart)) &&
            path.compare(projectEnd, 10, L"/minidump/") == 0)
            return UploadService::Sentry;
    }
    return UploadService::Generic;
}

UploadTarget UploadTarget::of(const UploadUrl& url, std::optional<UploadService> service,
                              UploadCompression compression) {
    UploadTarget target;
    target.url = url;
    // A service named by the user wins over what the URL looks like, for instance for an ingestion
    // host behind a rewritten path.
    target.service = service ? *service : detectUploadService(url);
    // Sentry's ingestion tells a gzip-compressed minidump by its magic bytes;
    // the others are sent what they are documented to take, the plain dump.
    target.gzip = compression == UploadCompression::Gzip ||
                  (compression == UploadCompression::ServiceDefault && target.service == UploadService::Sentry);
    target.gzipForced = compression == UploadCompression::Gzip;
    target.maxBodyBytes = target.service == UploadService::Sentry ? kSentryMaxBodyBytes : 0;
    return target;
}

std::string dumpIdDigits(const std::wstring& dumpPath) {
    // Both separators count, since Windows paths may use either.
    const size_t slash = dumpPath.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? dumpPath : dumpPath.substr(slash + 1);
    // <8>-<4>-<4>-<4>-<12>.dmp
    if (name.size() != 40 || _wcsicmp(name.c_str() + 36, L".dmp") != 0) return std::string();
    std::string digits;
    for (size_t i = 0; i < 36; ++i) {
        const wchar_t c = name[i];
        // The dashes of the 8-4-4-4-12 form stand at 8, 13, 18 and 23; the other 32 of the 36
        // characters must be digits.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (c != L'-') return std::string();
            continue;
        }
        // The ASCII test comes first because iswxdigit may accept wide forms in some locales, and
        // the narrowing to char below would mangle them.
        if (!(c < 0x80 && std::iswxdigit(c))) return std::string();
        digits += static_cast<char>(std::towlower(c));
    }
    return digits;
}

FormParts uploadFormParts(const UploadTarget& target, const FormParts& fixedParts, const FormParts& dumpParts,
                          const std::wstring& dumpPath) {
    // Parts of the same name are not merged here: a fixed part and a dump part called alike both
    // stay in the list, the fixed one first.
    FormParts parts = fixedParts;
    parts.insert(parts.end(), dumpParts.begin(), dumpParts.end());
    if (target.service != UploadService::Sentry) return parts;
    // A resend carries the same id, so the service makes no second event.
    const std::string eventId = dumpIdDigits(dumpPath);
    if (!eventId.empty() && !hasPart(parts, "sentry[event_id]")) parts.push_back(FormPart{"sentry[event_id]", eventId});
    const std::string product = partValue(dumpParts, "product");
    const std::string version = partValue(dumpParts, "version");
    if (!product.empty() && !version.empty() && !hasPart(parts, "sentry[release]"))
        parts.push_back(FormPart{"sentry[release]", product + "@" + version});
    return parts;
}

std::string eventIdOfAnswer(UploadService service, const HttpAnswer& answer) {
    const std::string header = printableExcerpt(answer.eventIdHeader, kMaxEventIdLength);
    switch (service) {
    case UploadService::Sentry:
        // The plain-text id; an "id" member should the answer be JSON.
        return jsonText(answer.body, "id").value_or(printableExcerpt(answer.body, kMaxEventIdLength));
    case UploadService::Bugsnag: return header;
    case UploadService::Backtrace: return jsonText(answer.body, "_rxid").value_or(std::string());
    case UploadService::Generic: break;
    }
    // The most specific source comes first. The body as plain text is the last resort, as it may
    // be something other than an id.
    if (!header.empty()) return header;
    if (auto id = jsonText(answer.body, "id")) return *id;
    if (auto id = jsonText(answer.body, "_rxid")) return *id;
    return printableExcerpt(answer.body, kMaxEventIdLength);
}

}  // namespace ZEFR
