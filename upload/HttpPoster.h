#pragma once
// One POST of a multipart body whose file parts are streamed from open files,
// through WinHTTP, with every wait bounded and one deadline for the whole that
// holds even while WinHTTP itself waits on: the exchange runs on a thread of
// its own, and an attempt whose deadline passes ends as a time-out.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "upload/MultipartBody.h"
#include "upload/UploadUrl.h"
#include "upload/WinHttpHandle.h"

namespace ZEFR {

// Each wait's own bound; none goes beyond what is left of attemptMs.
struct HttpTimeouts {
    int resolveMs = 10000;
    int connectMs = 10000;
    int sendMs = 30000;
    int receiveMs = 60000;
    // The wait for the answer's status line and headers.
    int responseMs = 60000;
    // The whole attempt, from the connection to the last byte of the answer.
    int attemptMs = 120000;
};

// The most bytes of a body handed to one write. The body goes in few, large
// writes: a small write after another small one waits for the peer's delayed
// acknowledgement (Nagle's algorithm), about 40 ms each time on Linux's
// loopback, and WinHTTP gives no way to turn that off. No write is larger
// than what a link just fast enough for the whole body within
// timeouts.attemptMs sends within timeouts.sendMs, unless that is below the
// floor of 128 KiB; none is larger than 1 MiB, the most a write's buffer
// takes.
size_t bodyWriteLimit(uint64_t contentLength, const HttpTimeouts& timeouts);

struct HttpAnswer {
    // The Win32 or WinHTTP error when no answer came (status is then 0).
    DWORD error = 0;
    DWORD status = 0;
    // Seconds to wait, from a Retry-After header in seconds or as a date.
    std::optional<uint64_t> retryAfterSeconds;
    // The raw X-Sentry-Rate-Limits header.
    std::string rateLimits;
    // The Location header of a redirect.
    std::string location;
    // The Bugsnag-Event-ID header.
    std::string eventIdHeader;
    // The first bytes of the answer's body.
    std::string body;
    // What this side adds to the answer for the log (a refusal before sending).
    std::string note;
};

class HttpPoster {
public:
    explicit HttpPoster(const HttpTimeouts& timeouts);

    // Sends each of the body's files (the dump's, then the further ones)
    // after its framing: the next size bytes of files[i] from its current
    // position; then the tail. files holds one handle per file of the body.
    // Safe to call from several threads. Refused at once (a time-out) while
    // too many earlier exchanges that outlived their deadline are still held
    // by the service.
    HttpAnswer post(const UploadUrl& url, const MultipartBody& body, const std::vector<HANDLE>& files) const;
    // A body with the dump's file alone.
    HttpAnswer post(const UploadUrl& url, const MultipartBody& body, HANDLE file) const {
        return post(url, body, std::vector<HANDLE>{file});
    }

    const HttpTimeouts& timeouts() const { return timeouts_; }

private:
    HttpTimeouts timeouts_;
    // Exchanges whose attempt ended at its deadline but that WinHTTP still
    // holds; shared with them, as they may outlive the poster.
    std::shared_ptr<std::atomic<unsigned>> leftBehindCount_;
    UniqueWinHttpHandle session_;
    DWORD sessionError_ = 0;
};

}  // namespace ZEFR
