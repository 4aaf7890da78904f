#include "upload/HttpPoster.h"

#include <algorithm>
#include <cwctype>
#include <vector>

namespace ZEFR {
namespace {

const size_t kChunkSize = 64 * 1024;
const size_t kMaxBodyKept = 4096;
// A service may ask for a long pause, but not for one beyond a day.
const uint64_t kMaxRetryAfterSeconds = 24 * 60 * 60;

bool writeAll(HINTERNET request, const char* data, size_t size) {
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, kChunkSize));
        DWORD written = 0;
        if (!WinHttpWriteData(request, data, piece, &written) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

std::optional<uint64_t> retryAfter(HINTERNET request) {
    wchar_t value[128] = {};
    DWORD size = sizeof(value) - sizeof(wchar_t);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, value, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    const std::wstring text(value);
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

HttpAnswer failure(DWORD error = GetLastError()) {
    HttpAnswer answer;
    answer.error = error != 0 ? error : ERROR_GEN_FAILURE;
    return answer;
}

}  // namespace

HttpPoster::HttpPoster(const HttpTimeouts& timeouts) : timeouts_(timeouts) {
    session_.reset(WinHttpOpen(L"zefr-upload/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) {
        sessionError_ = GetLastError();
        return;
    }
    WinHttpSetTimeouts(session_.get(), timeouts_.resolveMs, timeouts_.connectMs, timeouts_.sendMs, timeouts_.receiveMs);
}

HttpAnswer HttpPoster::post(const UploadUrl& url, const MultipartBody& body, HANDLE file) const {
    if (!session_) return failure(sessionError_);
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
    WinHttpSetTimeouts(request.get(), timeouts_.resolveMs, timeouts_.connectMs, timeouts_.sendMs, timeouts_.receiveMs);

    const std::wstring contentType = body.contentTypeHeader();
    if (!WinHttpSendRequest(request.get(), contentType.c_str(), static_cast<DWORD>(contentType.size()),
                            WINHTTP_NO_REQUEST_DATA, 0, static_cast<DWORD>(body.contentLength()), 0))
        return failure();
    if (!writeAll(request.get(), body.head().data(), body.head().size())) return failure();
    std::vector<char> chunk(kChunkSize);
    uint64_t left = fileSize;
    while (left > 0) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>(left, chunk.size()));
        if (!ReadFile(file, chunk.data(), want, &got, nullptr)) return failure();
        // The file shrank under us: the body would not match its length.
        if (got == 0) return failure(ERROR_HANDLE_EOF);
        if (!writeAll(request.get(), chunk.data(), got)) return failure();
        left -= got;
    }
    if (!writeAll(request.get(), body.tail().data(), body.tail().size())) return failure();
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return failure();

    HttpAnswer answer;
    DWORD statusSize = sizeof(answer.status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &answer.status, &statusSize, WINHTTP_NO_HEADER_INDEX))
        return failure();
    answer.retryAfterSeconds = retryAfter(request.get());
    // Read the whole answer (so the connection ends cleanly) but keep its start.
    for (uint64_t total = 0; total < 1024 * 1024;) {
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got) || got == 0) break;
        total += got;
        if (answer.body.size() < kMaxBodyKept)
            answer.body.append(chunk.data(), std::min<size_t>(got, kMaxBodyKept - answer.body.size()));
    }
    return answer;
}

}  // namespace ZEFR
