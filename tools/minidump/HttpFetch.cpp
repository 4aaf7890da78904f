/*
 * Fetches one URL into memory with a single GET, by WinHTTP or libcurl as the build decides, or
 * reports failure where neither is built in. Both versions of httpGet empty the body, refuse a URL
 * that is not http or https, set the time bounds, and append data as it arrives while holding it
 * to maximumBytes. WinHTTP bounds single waits, so that version recomputes them from a Deadline
 * before the steps that wait; libcurl takes the total bound once. The status is then sorted into
 * the same outcomes: 200 is Fetched, 4xx is NotFound, the rest Failed.
 */
#include "tools/minidump/HttpFetch.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#if defined(_WIN32)
#include <windows.h>
#include <winhttp.h>

#include "velmor/lumo/osdep/UniqueHandle.h"
#elif defined(ZEFR_READER_WITH_CURL)
#include <curl/curl.h>

#include <memory>
#include <mutex>
#endif

namespace minidump {

#if defined(_WIN32) || defined(ZEFR_READER_WITH_CURL)
namespace {

// A long because libcurl reads this option as a long from a variadic call; the WinHTTP code copies
// it into a DWORD.
constexpr long MaximumRedirects = 5;

bool isHttpUrl(const std::string& url) {
    auto startsWith = [&](const char* prefix) {
        const std::string p(prefix);
        if (url.size() <= p.size()) return false;
        for (size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

}  // namespace
#endif

#if defined(_WIN32)

namespace {

// The time left of an exchange, for each wait in it.
class Deadline {
public:
    // Uses the steady clock, so a change of the system time neither stretches nor cuts the
    // exchange.
    explicit Deadline(uint32_t ms) : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    bool over() const { return std::chrono::steady_clock::now() >= end_; }
    // At least 1 ms: a bound of 0 means no bound to WinHTTP.
    uint32_t left(uint32_t atMost) const {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end_) return 1;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now).count();
        // With 300 ms left and a bound of 10000 the result is 300; with 50000 left it is 10000.
        // Less than a millisecond truncates to 0 and is raised to 1.
        return static_cast<uint32_t>(std::max<long long>(1, std::min<long long>(ms, atMost)));
    }

private:
    std::chrono::steady_clock::time_point end_;
};

// Tells UniqueResource how to own a WinHTTP handle: null means none, and it must be closed with
// WinHttpCloseHandle, not CloseHandle.
struct WinHttpHandleTraits {
    using pointer = HINTERNET;
    static pointer empty() noexcept { return nullptr; }
    static bool isValid(pointer value) noexcept { return value != nullptr; }
    static void close(pointer value) noexcept { ::WinHttpCloseHandle(value); }
};
using UniqueInternetHandle = velmor::lumo::osdep::UniqueResource<WinHttpHandleTraits>;

std::wstring widened(const std::string& utf8) {
    // The first call measures and the second fills. The length passed excludes the terminator, so
    // none is counted in the result; empty text or a failed conversion gives an empty string.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(std::max(length, 0)), L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0], length);
    return text;
}

// Every wait of the request gets what is left of the exchange, at most its own bound.
void boundWaits(HINTERNET request, const HttpLimits& limits, const Deadline& deadline) {
    // With 5000 ms left of 120000, a connect bound of 10000 also shrinks to 5000. The values hold
    // for one wait each, so they go stale as time passes and must be set again before the next
    // step.
    const int connect = static_cast<int>(deadline.left(limits.connectMs));
    const int rest = static_cast<int>(deadline.left(limits.totalMs));
    WinHttpSetTimeouts(request, connect, connect, rest, rest);
    // WinHTTP keeps a separate bound for the wait for response headers, which the receive timeout
    // does not replace.
    DWORD response = static_cast<DWORD>(rest);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof(response));
}

}  // namespace

bool httpAvailable() { return true; }

HttpOutcome httpGet(const std::string& url, const HttpLimits& limits, std::vector<uint8_t>& body) {
    body.clear();
    if (!isHttpUrl(url)) return HttpOutcome::Failed;
    // Started before any network work, so resolving, connecting and redirects all draw on the same
    // total.
    const Deadline deadline(limits.totalMs);
    const std::wstring wide = widened(url);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    wchar_t host[256] = {}, path[4096] = {};
    // WinHttpCrackUrl copies into these buffers and fails when a part does not fit, so an overlong
    // host or path ends as Failed rather than being cut.
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof(host) / sizeof(host[0]);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof(path) / sizeof(path[0]);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return HttpOutcome::Failed;
    UniqueInternetHandle session(WinHttpOpen(L"zefr-dumpinfo", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                             WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return HttpOutcome::Failed;
    const int connect = static_cast<int>(deadline.left(limits.connectMs));
    WinHttpSetTimeouts(session.get(), connect, connect, connect, connect);
    // This makes a handle and sends nothing yet. The three handles are destroyed in reverse order:
    // request, connection, session.
    UniqueInternetHandle connection(WinHttpConnect(session.get(), host, parts.nPort, 0));
    if (!connection) return HttpOutcome::Failed;
    // The port alone does not turn on TLS; without this flag an https URL would be requested in
    // plain text.
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    UniqueInternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                                    WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
    if (!request) return HttpOutcome::Failed;
    DWORD redirects = MaximumRedirects;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof(redirects));
    boundWaits(request.get(), limits, deadline);
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return HttpOutcome::Failed;
    boundWaits(request.get(), limits, deadline);
    // The deadline is tested separately because left() still grants 1 ms after the time has run
    // out.
    if (deadline.over() || !WinHttpReceiveResponse(request.get(), nullptr)) return HttpOutcome::Failed;
    DWORD status = 0, size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return HttpOutcome::Failed;
    // A 404 or 403 is the store's answer about this file, while a 503 says nothing about whether
    // the file exists.
    if (status != 200) return status >= 400 && status < 500 ? HttpOutcome::NotFound : HttpOutcome::Failed;
    uint8_t chunk[64 * 1024];
    for (;;) {
        // Each read waits at most for what is left, and the deadline is
        // checked between reads: a store that sends a byte now and then
        // cannot keep the reader for longer.
        if (deadline.over()) return HttpOutcome::Failed;
        boundWaits(request.get(), limits, deadline);
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), chunk, sizeof(chunk), &got)) return HttpOutcome::Failed;
        if (got == 0) break;
        // Written as a subtraction so that no sum can overflow; body never exceeds the bound, so
        // it cannot wrap. With a bound of 100000 and 65536 held, 34464 more bytes fit.
        if (got > limits.maximumBytes - body.size()) return HttpOutcome::Failed;
        body.insert(body.end(), chunk, chunk + got);
    }
    return HttpOutcome::Fetched;
}

#elif defined(ZEFR_READER_WITH_CURL)

namespace {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Passed to receive through CURLOPT_WRITEDATA. It borrows the caller's vector and must live until
// curl_easy_perform returns.
struct Received {
    std::vector<uint8_t>* body;
    uint64_t maximumBytes;
};

size_t receive(char* data, size_t size, size_t count, void* context) {
    Received& received = *static_cast<Received*>(context);
    const size_t bytes = size * count;
    // A short count ends the transfer with an error.
    if (bytes > received.maximumBytes - received.body->size()) return 0;
    received.body->insert(received.body->end(), data, data + bytes);
    return bytes;
}

}  // namespace

bool httpAvailable() { return true; }

HttpOutcome httpGet(const std::string& url, const HttpLimits& limits, std::vector<uint8_t>& body) {
    body.clear();
    if (!isHttpUrl(url)) return HttpOutcome::Failed;
    static std::once_flag initialised;
    // The global set-up must happen once before any handle is made, even when several threads
    // fetch at the same time.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) return HttpOutcome::Failed;
    Received received{&body, limits.maximumBytes};
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect target never passes through isHttpUrl, so libcurl itself has to hold it to the
    // same two schemes.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MaximumRedirects);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalMs));
    // This refuses a file whose declared length is too large before its body is read; receive
    // still counts the bytes when no length is declared.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maximumBytes));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "zefr-dumpinfo");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    // CURLE_OK means the transfer worked, whatever the HTTP status; that is asked for separately
    // below.
    if (curl_easy_perform(curl) != CURLE_OK) {
        body.clear();
        return HttpOutcome::Failed;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) return HttpOutcome::Fetched;
    // The text of an error page arrives through receive like a file would, so it is dropped here.
    body.clear();
    return status >= 400 && status < 500 ? HttpOutcome::NotFound : HttpOutcome::Failed;
}

#else

// Lets a caller tell a build without HTTP from a fetch that failed, since httpGet answers Failed
// for both.
bool httpAvailable() { return false; }

HttpOutcome httpGet(const std::string&, const HttpLimits&, std::vector<uint8_t>& body) {
    body.clear();
    return HttpOutcome::Failed;
}

#endif

}  // namespace minidump
