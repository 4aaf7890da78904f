#pragma once
// The upload options of a program's command line (the crash server's):
//   --upload URL                    send every dump written to URL
//   --upload-attribute NAME=VALUE   a fixed form part (repeatable)
//   --upload-queue FILE             the list of directories with queued dumps
//   --upload-retry-ms BASE[,CAP]    back-off of failed attempts
//   --upload-service NAME           sentry, bugsnag, backtrace or generic
//   --upload-compression gzip|none  how the dump part goes
//   --upload-timeout-ms MS          the deadline of one attempt
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "upload/DumpUploader.h"
#include "upload/FormPart.h"
#include "upload/UploadService.h"

namespace ZEFR {

class UploadCommandLine {
public:
    // When arguments[i] is an upload option, takes it with its value (leaving
    // i at the value) and returns true; *error then tells a bad one.
    bool take(const std::vector<std::wstring>& arguments, size_t& i, std::wstring& error);

    bool enabled() const { return !url_.empty(); }

    // The uploader the options describe; nothing (and *error) for a bad URL.
    std::unique_ptr<DumpUploader> makeUploader(UploadLog log, std::wstring& error) const;

    // Lines for a program's --help.
    static const char* usageText();

private:
    std::wstring url_;
    FormParts attributes_;
    std::wstring queueIndexPath_;
    uint64_t retryBaseMs_ = 30 * 1000;
    uint64_t retryCapMs_ = 60 * 60 * 1000;
    std::optional<UploadService> service_;
    UploadCompression compression_ = UploadCompression::ServiceDefault;
    HttpTimeouts timeouts_;
};

// The bound of every wait of an attempt, at most its whole deadline.
HttpTimeouts timeoutsWithin(int attemptMs);
// A positive number of milliseconds of at most 10 digits.
bool parseMilliseconds(const std::wstring& text, uint64_t& value);

// %LOCALAPPDATA%\zefrCrashServer\upload-queue.txt, or empty without LOCALAPPDATA.
std::wstring defaultQueueIndexPath();

}  // namespace ZEFR
