/*
 * Gathers the upload options of a command line and builds a DumpUploader from them. The caller
 * offers its arguments to take, which checks each value and stores it in the object. Once all are
 * taken, makeUploader copies the stored values into UploadOptions. Errors are returned as text for
 * the caller to show.
 */
#include "upload/UploadCommandLine.h"

#include <windows.h>

#include <cwchar>

#include <algorithm>
#include <climits>

namespace ZEFR {

bool parseMilliseconds(const std::wstring& text, uint64_t& value) {
    // Ten digits at most, leading zeros counted, keep the sum far below the 64-bit limit. Signs,
    // spaces and zero are refused. After a false result the value may still have been changed:
    // "12x" leaves 12 in it.
    if (text.empty() || text.size() > 10) return false;
    value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    return value > 0;
}

HttpTimeouts timeoutsWithin(int attemptMs) {
    HttpTimeouts timeouts;
    timeouts.attemptMs = attemptMs;
    // No single wait may outlast the whole attempt. With 5000, a wait of 30000 would become 5000,
    // while one of 2000 would stay.
    for (int* wait :
         {&timeouts.resolveMs, &timeouts.connectMs, &timeouts.sendMs, &timeouts.receiveMs, &timeouts.responseMs})
        *wait = std::min(*wait, attemptMs);
    return timeouts;
}

// False means the argument is not an upload option, and i is untouched. True means it was
// recognised, even if its value is bad, so the caller must look at error as well. After a value is
// read, i stands on it, and the caller's loop has to step past it. The error text is set on
// failure but not cleared on success.
bool UploadCommandLine::take(const std::vector<std::wstring>& arguments, size_t& i, std::wstring& error) {
    const std::wstring& option = arguments[i];
    if (option != L"--upload" && option != L"--upload-attribute" && option != L"--upload-queue" &&
        option != L"--upload-retry-ms" && option != L"--upload-service" && option != L"--upload-compression" &&
        option != L"--upload-timeout-ms")
        return false;
    if (i + 1 >= arguments.size()) {
        error = option + L" needs a value";
        return true;
    }
    const std::wstring& value = arguments[++i];
    if (option == L"--upload") {
        std::wstring reason;
        // The parse here only serves to report a bad URL early; the text is what is kept, and
        // makeUploader parses it again.
        if (!UploadUrl::parse(value, &reason)) error = L"--upload: " + reason;
        url_ = value;
    } else if (option == L"--upload-attribute") {
        const auto part = parseFormPart(value);
        if (!part) {
            error = L"--upload-attribute wants NAME=VALUE with a plain name";
        } else {
            // Attributes add up over repeated options, whereas a repeated --upload or
            // --upload-queue replaces the earlier value.
            attributes_.push_back(*part);
        }
    } else if (option == L"--upload-queue") {
        queueIndexPath_ = value;
    } else if (option == L"--upload-service") {
        service_ = parseUploadService(value);
        if (!service_) error = L"--upload-service wants sentry, bugsnag, backtrace or generic";
    } else if (option == L"--upload-compression") {
        const auto compression = parseUploadCompression(value);
        if (!compression) {
            error = L"--upload-compression wants gzip or none";
        } else {
            compression_ = *compression;
        }
    } else if (option == L"--upload-timeout-ms") {
        uint64_t deadline = 0;
        // Ten digits can exceed an int, so the range is tested before the cast below.
        if (!parseMilliseconds(value, deadline) || deadline > INT_MAX) {
            error = L"--upload-timeout-ms wants a positive number of milliseconds";
        } else {
            timeouts_ = timeoutsWithin(static_cast<int>(deadline));
        }
    } else {
        const size_t comma = value.find(L',');
        // BASE alone is measured against the cap already in force: with a cap of 3600000,
        // "4000000" is refused but "4000000,8000000" is taken. The tests run in order, so the
        // comparison sees two parsed numbers. "1000," fails on its empty cap. The cap is stored
        // only after everything passed, while the base is written directly as it is parsed.
        uint64_t cap = retryCapMs_;
        if (!parseMilliseconds(value.substr(0, comma), retryBaseMs_) ||
            (comma != std::wstring::npos && !parseMilliseconds(value.substr(comma + 1), cap)) || cap < retryBaseMs_) {
            error = L"--upload-retry-ms wants BASE or BASE,CAP in milliseconds, BASE at most CAP";
        } else if (comma != std::wstring::npos) {
            retryCapMs_ = cap;
        }
    }
    return true;
}

// Returns null with the reason in error when the URL does not parse. The stored options are
// copied, not moved, so the object stays usable afterwards.
std::unique_ptr<DumpUploader> UploadCommandLine::makeUploader(UploadLog log, std::wstring& error) const {
    std::wstring reason;
    const auto url = UploadUrl::parse(url_, &reason);
    if (!url) {
        error = L"--upload: " + reason;
        return nullptr;
    }
    UploadOptions options;
    options.url = *url;
    options.fixedParts = attributes_;
    // The default can itself be empty, which to a QueueIndex means that no list is kept.
    options.queueIndexPath = queueIndexPath_.empty() ? defaultQueueIndexPath() : queueIndexPath_;
    options.backoffBaseMs = retryBaseMs_;
    options.backoffCapMs = retryCapMs_;
    options.service = service_;
    options.compression = compression_;
    options.timeouts = timeouts_;
    options.log = std::move(log);
    return std::make_unique<DumpUploader>(std::move(options));
}

// The defaults in this text are written out by hand, so a changed default or queue path must be
// changed here too. It contains "%LOCALAPPDATA%" and must therefore be printed as plain text, not
// used as a printf format.
const char* UploadCommandLine::usageText() {
    return "  --upload URL      send each dump written to a crash-ingestion service (http or\n"
           "                    https); the key in the URL is never logged nor stored\n"
           "  --upload-attribute NAME=VALUE\n"
           "                    a form part sent with every dump (repeatable)\n"
           "  --upload-queue FILE\n"
           "                    the list of directories with queued dumps (default\n"
           "                    %LOCALAPPDATA%\\zefrCrashServer\\upload-queue.txt)\n"
           "  --upload-retry-ms BASE[,CAP]\n"
           "                    back-off of failed uploads (default 30000,3600000)\n"
           "  --upload-service sentry|bugsnag|backtrace|generic\n"
           "                    what the service takes (default: sentry for a URL with\n"
           "                    /api/<project>/minidump/, else generic)\n"
           "  --upload-compression gzip|none\n"
           "                    the dump part gzip-compressed or raw (default: gzip for\n"
           "                    sentry, raw for the others)\n"
           "  --upload-timeout-ms MS\n"
           "                    the deadline of one upload attempt, every wait in it\n"
           "                    included (default 120000)\n"
           "                    Each dump's upload state is a hidden file beside it,\n"
           "                    .<dump id>.dmp.upload (in upload-state beside the queue\n"
           "                    file where the dump's folder cannot be written); that\n"
           "                    of another user's dump is kept in upload-users beside the\n"
           "                    queue file, a folder no other user may change, and only\n"
           "                    .<dump id>.dmp.upload-held is left beside the dump, which\n"
           "                    tells that user's zefr-upload to leave it to the server.\n"
           "                    Started with --upload, the server also sends what an\n"
           "                    earlier one left queued.\n";
}

std::wstring defaultQueueIndexPath() {
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, MAX_PATH);
    // 0 means the variable is unset or empty. When the buffer is too small, the call returns the
    // size it needs, so a result of MAX_PATH or more means the folder was not filled in.
    if (length == 0 || length >= MAX_PATH) return std::wstring();
    return std::wstring(folder) + L"\\zefrCrashServer\\upload-queue.txt";
}

}  // namespace ZEFR
