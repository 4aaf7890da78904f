#pragma once
// What each crash-ingestion service takes beyond the common multipart body:
// whether it reads a gzip-compressed dump part, the largest body it accepts,
// the form parts that name the event, and where its answer gives the event id.
#include <cstdint>
#include <optional>
#include <string>

#include "upload/FormPart.h"
#include "upload/HttpPoster.h"
#include "upload/UploadUrl.h"

namespace ZEFR {

enum class UploadService { Sentry, Bugsnag, Backtrace, Generic };
enum class UploadCompression { ServiceDefault, Gzip, None };

// "sentry", "bugsnag", "backtrace", "generic".
std::optional<UploadService> parseUploadService(const std::wstring& text);
std::optional<UploadCompression> parseUploadCompression(const std::wstring& text);
const char* serviceName(UploadService service);

// Sentry for a path with /api/<project>/minidump/, else generic.
UploadService detectUploadService(const UploadUrl& url);

// The endpoint a dump goes to and how: the service (given, or told by the
// URL) and whether the dump part is gzip-compressed.
struct UploadTarget {
    UploadUrl url;
    UploadService service = UploadService::Generic;
    bool gzip = false;
    // --upload-compression gzip: compressed whether or not it pays.
    bool gzipForced = false;
    // The largest request body the service accepts; 0 when not known.
    uint64_t maxBodyBytes = 0;

    static UploadTarget of(const UploadUrl& url, std::optional<UploadService> service, UploadCompression compression);
};

// The 32 lower-case hexadecimal digits of the dump id in "<dump id>.dmp";
// empty when the file name is no dump id.
std::string dumpIdDigits(const std::wstring& dumpPath);

// Every part of one upload: the fixed parts, then the dump's own, then what
// the service takes from them: for Sentry the dump id as "sentry[event_id]"
// and "sentry[release]" as product@version when neither is given already.
FormParts uploadFormParts(const UploadTarget& target, const FormParts& fixedParts, const FormParts& dumpParts,
                          const std::wstring& dumpPath);

// The event id of a 2xx answer, read the way the service gives it: Sentry's
// plain-text body, BugSnag's Bugsnag-Event-ID header, Backtrace's "_rxid";
// a generic service's "id" of a JSON body, or any of those.
std::string eventIdOfAnswer(UploadService service, const HttpAnswer& answer);

}  // namespace ZEFR
