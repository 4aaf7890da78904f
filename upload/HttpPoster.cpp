#include "upload/HttpPoster.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "upload/Utf8.h"

namespace ZEFR {
namespace {

const size_t kMinBodyWrite = 128 * 1024;
const size_t kMaxBodyWrite = 1024 * 1024;
const size_t kAnswerChunkSize = 64 * 1024;
const size_t kMaxBodyKept = 4096;
const uint64_t kMaxBodyRead = 1024 * 1024;
// A service may ask for a long pause, but not for one beyond a day.
const uint64_t kMaxRetryAfterSeconds = 24 * 60 * 60;

// The attempt's deadline, and the bound of the next wait within it.
class AttemptClock {
public:
    explicit AttemptClock(int attemptMs) : end_(GetTickCount64() + static_cast<ULONGLONG>(std::max(attemptMs, 1))) {}

    // At least 1: WinHTTP takes 0 as no bound at all.
    int bound(int waitMs) const {
        const ULONGLONG now = GetTickCount64();
        const ULONGLONG left = now >= end_ ? 1 : end_ - now;
        return static_cast<int>(std::min<ULONGLONG>(left, static_cast<ULONGLONG>(std::max(waitMs, 1))));
    }
    bool over() const { return GetTickCount64() >= end_; }
    int leftMs() const {
        const ULONGLONG now = GetTickCount64();
        return now >= end_ ? 0 : static_cast<int>(end_ - now);
    }

private:
    ULONGLONG end_;
};

// Sets every wait of the request to its own bound or to what is left of the
// attempt, whichever ends first; called before each call that may wait.
void boundWaits(HINTERNET request, const HttpTimeouts& timeouts, const AttemptClock& clock) {
    WinHttpSetTimeouts(request, clock.bound(timeouts.resolveMs), clock.bound(timeouts.connectMs),
                       clock.bound(timeouts.sendMs), clock.bound(timeouts.receiveMs));
    DWORD response = static_cast<DWORD>(clock.bound(timeouts.responseMs));
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof(response));
}

bool writeAll(HINTERNET request, const char* data, size_t size, const HttpTimeouts& timeouts,
              const AttemptClock& clock) {
    while (size > 0) {
        if (clock.over()) {
            SetLastError(ERROR_WINHTTP_TIMEOUT);
            return false;
        }
        boundWaits(request, timeouts, clock);
        DWORD written = 0;
        if (!WinHttpWriteData(request, data, static_cast<DWORD>(size), &written) || written == 0) return false;
        data += written;
        size -= std::min<size_t>(written, size);
    }
    return true;
}

std::optional<std::wstring> header(HINTERNET request, DWORD query, const wchar_t* name) {
    wchar_t value[1024] = {};
    DWORD size = sizeof(value) - sizeof(wchar_t);
    if (!WinHttpQueryHeaders(request, query, name, value, &size, WINHTTP_NO_HEADER_INDEX)) return std::nullopt;
    return std::wstring(value);
}

std::optional<uint64_t> retryAfter(HINTERNET request) {
    const auto value = header(request, WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX);
    if (!value) return std::nullopt;
    const std::wstring& text = *value;
    const size_t first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos) return std::nullopt;
    if (std::iswdigit(text[first])) {
        uint64_t seconds = 0;
        for (size_t i = first; i < text.size() && std::iswdigit(text[i]); ++i) {
            seconds = seconds * 10 + static_cast<uint64_t>(text[i] - L'0');
            if (seconds > kMaxRetryAfterSeconds) return kMaxRetryAfterSeconds;
        }
        return seconds;
    }
    SYSTEMTIME when = {};
    if (!WinHttpTimeToSystemTime(text.c_str() + first, &when)) return std::nullopt;
    FILETIME whenFile = {}, nowFile = {};
    if (!SystemTimeToFileTime(&when, &whenFile)) return std::nullopt;
    GetSystemTimeAsFileTime(&nowFile);
    const uint64_t whenTicks = (uint64_t(whenFile.dwHighDateTime) << 32) | whenFile.dwLowDateTime;
    const uint64_t nowTicks = (uint64_t(nowFile.dwHighDateTime) << 32) | nowFile.dwLowDateTime;
    if (whenTicks <= nowTicks) return 0;
    return std::min<uint64_t>((whenTicks - nowTicks + 9999999) / 10000000, kMaxRetryAfterSeconds);
}

std::string customHeader(HINTERNET request, const wchar_t* name) {
    return toUtf8(header(request, WINHTTP_QUERY_CUSTOM, name).value_or(std::wstring()));
}

HttpAnswer failure(DWORD error = GetLastError()) {
    HttpAnswer answer;
    answer.error = error != 0 ? error : ERROR_GEN_FAILURE;
    return answer;
}

// How long past the deadline an attempt waits for its exchange to notice the
// deadline by itself before leaving it behind.
const int kEndGraceMs = 250;
// Exchanges left behind hold a thread, a connection and a file each for as
// long as the service keeps them; past this many no attempt starts.
const unsigned kMaxLeftBehind = 4;

// One attempt's exchange with the service, run on a thread of its own so that
// the attempt ends at its deadline even where WinHTTP does not let go: under
// Wine, closing the request, connection or session handle does not end a
// pending receive, which lasts as long as the service keeps sending a byte
// within each read's time-out. The attempt and that thread share it; a thread
// left behind ends when WinHTTP returns (its next wait is past the deadline)
// and its answer is dropped. It uses no handle of the caller's.
class Exchange {
public:
    Exchange(const HttpTimeouts& timeouts, const AttemptClock& clock, const MultipartBody& body,
             std::shared_ptr<std::atomic<unsigned>> leftBehindCount)
        : leftBehindCount_(std::move(leftBehindCount)),
          timeouts_(timeouts),
          clock_(clock),
          body_(body),
          contentType_(body.contentTypeHeader()),
          contentLength_(static_cast<DWORD>(body.contentLength())) {}

    // Makes the request and takes a handle of its own to each file; makes no
    // connection yet. False with the last error set on failure.
    bool open(HINTERNET session, const UploadUrl& url, const std::vector<HANDLE>& files) {
        if (files.size() != body_.files().size()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        connection_.reset(WinHttpConnect(session, url.host().c_str(), url.port(), 0));
        if (!connection_) return false;
        request_.reset(WinHttpOpenRequest(connection_.get(), L"POST", url.pathAndQuery().c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          url.secure() ? WINHTTP_FLAG_SECURE : 0));
        if (!request_) return false;
        // A redirect would carry the dump somewhere the user did not name.
        DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof(redirects));
        for (HANDLE file : files) {
            HANDLE own = nullptr;
            if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
                return false;
            files_.emplace_back(own);
        }
        return true;
    }

    // On the exchange's own thread.
    void run() {
        HttpAnswer answer = exchange();
        {
            std::lock_guard<std::mutex> hold(lock_);
            answer_ = std::move(answer);
            ended_ = true;
            if (leftBehind_) --*leftBehindCount_;
        }
        endedChanged_.notify_all();
    }

    // The answer once run() has ended within `waitMs`; nothing when it has not.
    std::optional<HttpAnswer> waitForAnswer(int waitMs) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!endedChanged_.wait_for(hold, std::chrono::milliseconds(waitMs), [this] { return ended_; }))
            return std::nullopt;
        return std::move(answer_);
    }

    // The attempt stops waiting; true when run() has not ended yet.
    bool leaveBehind() {
        std::lock_guard<std::mutex> hold(lock_);
        if (ended_) return false;
        leftBehind_ = true;
        ++*leftBehindCount_;
        return true;
    }

private:
    HttpAnswer exchange() {
        HINTERNET request = request_.get();
        boundWaits(request, timeouts_, clock_);
        if (!WinHttpSendRequest(request, contentType_.c_str(), static_cast<DWORD>(contentType_.size()),
                                WINHTTP_NO_REQUEST_DATA, 0, contentLength_, 0))
            return failure();
        // The framing and the files' bytes go together, in pieces of nearly
        // one size: see bodyWriteLimit.
        std::vector<HANDLE> files;
        for (const velmor::lumo::osdep::UniqueHandle& file : files_) files.push_back(file.get());
        MultipartBodyReader reader(body_, files);
        std::vector<char> piece;
        try {
            piece.resize(nextWriteSize(reader.left(), bodyWriteLimit(body_.contentLength(), timeouts_)));
        } catch (const std::bad_alloc&) {
            return failure(ERROR_NOT_ENOUGH_MEMORY);
        }
        while (reader.left() > 0) {
            size_t got = 0;
            DWORD error = 0;
            const size_t want = nextWriteSize(reader.left(), piece.size());
            if (!reader.read(piece.data(), want, &got, &error)) return failure(error);
            if (!writeAll(request, piece.data(), got, timeouts_, clock_)) return failure();
        }
        if (clock_.over()) return failure(ERROR_WINHTTP_TIMEOUT);
        boundWaits(request, timeouts_, clock_);
        if (!WinHttpReceiveResponse(request, nullptr)) return failure();
        if (clock_.over()) return failure(ERROR_WINHTTP_TIMEOUT);

        HttpAnswer answer;
        DWORD statusSize = sizeof(answer.status);
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &answer.status, &statusSize, WINHTTP_NO_HEADER_INDEX))
            return failure();
        // A status below 100 is none of HTTP's (Wine's WinHTTP gives 0 for a
        // status line whose code is no number): not an answer, and a status
        // of 0 would read as "none came" with no error to say why.
        if (answer.status < 100) return failure(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
        answer.retryAfterSeconds = retryAfter(request);
        answer.rateLimits = customHeader(request, L"X-Sentry-Rate-Limits");
        answer.eventIdHeader = customHeader(request, L"Bugsnag-Event-ID");
        answer.location =
            toUtf8(header(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX).value_or(std::wstring()));
        // Read the answer (so the connection ends cleanly) but keep its start.
        // An answer cut short or not over by the deadline is no answer: its
        // start may be missing the event id.
        std::vector<char> chunk(kAnswerChunkSize);
        for (uint64_t total = 0; total < kMaxBodyRead;) {
            if (clock_.over()) return failure(ERROR_WINHTTP_TIMEOUT);
            boundWaits(request, timeouts_, clock_);
            DWORD got = 0;
            if (!WinHttpReadData(request, chunk.data(), static_cast<DWORD>(chunk.size()), &got)) return failure();
            if (got == 0) break;
            total += got;
            if (answer.body.size() < kMaxBodyKept)
                answer.body.append(chunk.data(), std::min<size_t>(got, kMaxBodyKept - answer.body.size()));
        }
        if (clock_.over()) return failure(ERROR_WINHTTP_TIMEOUT);
        return answer;
    }

    const std::shared_ptr<std::atomic<unsigned>> leftBehindCount_;
    const HttpTimeouts timeouts_;
    const AttemptClock clock_;
    // A copy: a thread left behind may outlive the caller's body.
    const MultipartBody body_;
    const std::wstring contentType_;
    const DWORD contentLength_;
    // The request is closed before its connection.
    UniqueWinHttpHandle connection_;
    UniqueWinHttpHandle request_;
    std::vector<velmor::lumo::osdep::UniqueHandle> files_;

    std::mutex lock_;
    std::condition_variable endedChanged_;
    bool ended_ = false;
    bool leftBehind_ = false;
    HttpAnswer answer_;
};

}  // namespace

size_t bodyWriteLimit(uint64_t contentLength, const HttpTimeouts& timeouts) {
    const uint64_t sendMs = static_cast<uint64_t>(std::max(timeouts.sendMs, 1));
    const uint64_t attemptMs = static_cast<uint64_t>(std::max(timeouts.attemptMs, 1));
    // The share of the body that such a link sends within one write's bound;
    // contentLength is below 2^32 here, so the product cannot overflow.
    const uint64_t share = std::min<uint64_t>(contentLength, 0xFFFFFFFFull) * sendMs / attemptMs;
    return static_cast<size_t>(std::clamp<uint64_t>(share, kMinBodyWrite, kMaxBodyWrite));
}

HttpPoster::HttpPoster(const HttpTimeouts& timeouts)
    : timeouts_(timeouts), leftBehindCount_(std::make_shared<std::atomic<unsigned>>(0)) {
    session_.reset(WinHttpOpen(L"zefr-upload/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) sessionError_ = GetLastError();
}

HttpAnswer HttpPoster::post(const UploadUrl& url, const MultipartBody& body, const std::vector<HANDLE>& files) const {
    if (!session_) return failure(sessionError_);
    const AttemptClock clock(timeouts_.attemptMs);
    if (body.contentLength() > 0xFFFFFFFFull) return failure(ERROR_FILE_TOO_LARGE);
    const unsigned leftBehind = leftBehindCount_->load();
    if (leftBehind >= kMaxLeftBehind) {
        HttpAnswer answer = failure(ERROR_WINHTTP_TIMEOUT);
        answer.note = std::to_string(leftBehind) + " earlier attempts are still held by the service";
        return answer;
    }
    const auto exchange = std::make_shared<Exchange>(timeouts_, clock, body, leftBehindCount_);
    if (!exchange->open(session_.get(), url, files)) return failure();
    std::thread worker;
    try {
        worker = std::thread([exchange] { exchange->run(); });
    } catch (const std::system_error&) {
        return failure(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (std::optional<HttpAnswer> answer = exchange->waitForAnswer(clock.leftMs() + kEndGraceMs)) {
        worker.join();
        return std::move(*answer);
    }
    // WinHTTP holds the exchange past the deadline; it ends by itself later.
    if (exchange->leaveBehind())
        worker.detach();
    else
        worker.join();
    return failure(ERROR_WINHTTP_TIMEOUT);
}

}  // namespace ZEFR
