#include "upload/HttpPoster.h"

#include <algorithm>
#include <cwctype>
#include <vector>

#include "upload/Utf8.h"

namespace ZEFR {
namespace {

const size_t kChunkSize = 64 * 1024;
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
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, kChunkSize));
        DWORD written = 0;
        if (!WinHttpWriteData(request, data, piece, &written) || written == 0) return false;
        data += written;
        size -= written;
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

}  // namespace

HttpPoster::HttpPoster(const HttpTimeouts& timeouts) : timeouts_(timeouts) {
    session_.reset(WinHttpOpen(L"zefr-upload/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) sessionError_ = GetLastError();
}

HttpAnswer HttpPoster::post(const UploadUrl& url, const MultipartBody& body, HANDLE file) const {
    if (!session_) return failure(sessionError_);
    const AttemptClock clock(timeouts_.attemptMs);
    const uint64_t fileSize = body.contentLength() - body.head().size() - body.tail().size();
    if (body.contentLength() > 0xFFFFFFFFull) return failure(ERROR_FILE_TOO_LARGE);

    UniqueWinHttpHandle connection(WinHttpConnect(session_.get(), url.host().c_str(), url.port(), 0));
    if (!connection) return failure();
    UniqueWinHttpHandle request(WinHttpOpenRequest(connection.get(), L"POST", url.pathAndQuery().c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                   url.secure() ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failure();
    // A redirect would carry the dump somewhere the user did not name.
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof(redirects));

    boundWaits(request.get(), timeouts_, clock);
    const std::wstring contentType = body.contentTypeHeader();
    if (!WinHttpSendRequest(request.get(), contentType.c_str(), static_cast<DWORD>(contentType.size()),
                            WINHTTP_NO_REQUEST_DATA, 0, static_cast<DWORD>(body.contentLength()), 0))
        return failure();
    if (!writeAll(request.get(), body.head().data(), body.head().size(), timeouts_, clock)) return failure();
    std::vector<char> chunk(kChunkSize);
    uint64_t left = fileSize;
    while (left > 0) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>(left, chunk.size()));
        if (!ReadFile(file, chunk.data(), want, &got, nullptr)) return failure();
        // The file shrank under us: the body would not match its length.
        if (got == 0) return failure(ERROR_HANDLE_EOF);
        if (!writeAll(request.get(), chunk.data(), got, timeouts_, clock)) return failure();
        left -= got;
    }
    if (!writeAll(request.get(), body.tail().data(), body.tail().size(), timeouts_, clock)) return failure();
    if (clock.over()) return failure(ERROR_WINHTTP_TIMEOUT);
    boundWaits(request.get(), timeouts_, clock);
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return failure();

    HttpAnswer answer;
    DWORD statusSize = sizeof(answer.status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &answer.status, &statusSize, WINHTTP_NO_HEADER_INDEX))
        return failure();
    answer.retryAfterSeconds = retryAfter(request.get());
    answer.rateLimits = customHeader(request.get(), L"X-Sentry-Rate-Limits");
    answer.eventIdHeader = customHeader(request.get(), L"Bugsnag-Event-ID");
    answer.location =
        toUtf8(header(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX).value_or(std::wstring()));
    // Read the answer (so the connection ends cleanly) but keep its start;
    // a body that does not end by the deadline is left unread.
    for (uint64_t total = 0; total < kMaxBodyRead && !clock.over();) {
        boundWaits(request.get(), timeouts_, clock);
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got) || got == 0) break;
        total += got;
        if (answer.body.size() < kMaxBodyKept)
            answer.body.append(chunk.data(), std::min<size_t>(got, kMaxBodyKept - answer.body.size()));
    }
    return answer;
}

}  // namespace ZEFR
