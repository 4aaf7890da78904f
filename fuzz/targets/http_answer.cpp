// A service's whole answer to an upload, as it comes over the wire: its
// status line, its headers (Retry-After in seconds or as a date,
// X-Sentry-Rate-Limits, Location, Bugsnag-Event-ID) and its body, read by
// the poster through WinHTTP and then judged as the queue judges it. A
// service on this machine's loopback address reads each request and sends
// the input back as its answer. Every answer ends as an answer or a
// failure within the attempt's deadline, with a pause of at most a day.
// Windows-only: run by the replay driver.
#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "upload/HttpPoster.h"
#include "upload/MultipartBody.h"
#include "upload/RetryPolicy.h"
#include "upload/UploadUrl.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace {

using velmor::lumo::osdep::UniqueHandle;

struct SocketTraits {
    using pointer = SOCKET;
    static pointer empty() noexcept { return INVALID_SOCKET; }
    static bool isValid(pointer value) noexcept { return value != INVALID_SOCKET; }
    static void close(pointer value) noexcept { ::closesocket(value); }
};
using UniqueSocket = velmor::lumo::osdep::UniqueResource<SocketTraits>;

// Winsock, started for as long as its owner lives.
class WinsockSession {
public:
    WinsockSession() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) std::abort();
    }
    ~WinsockSession() { WSACleanup(); }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
};

constexpr uint64_t DayMs = 24ull * 60 * 60 * 1000;
constexpr int AttemptMs = 3000;

// Reads each request whole (its headers, then as many bytes as its
// Content-Length says) and answers with the bytes set last.
class LoopbackService {
public:
    LoopbackService() {
        listener_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!listener_ || bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_.get(), 4) != 0)
            std::abort();
        int length = sizeof address;
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    unsigned short port() const { return port_; }
    void setAnswer(std::string answer) {
        std::lock_guard<std::mutex> hold(lock_);
        answer_ = std::move(answer);
    }

private:
    void serve() {
        for (;;) {
            const UniqueSocket client(accept(listener_.get(), nullptr, nullptr));
            if (!client) continue;
            DWORD bound = 2 * AttemptMs;
            setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound), sizeof bound);
            readRequest(client.get());
            std::string answer;
            {
                std::lock_guard<std::mutex> hold(lock_);
                answer = answer_;
            }
            for (size_t sent = 0; sent < answer.size();) {
                const int count = send(client.get(), answer.data() + sent, static_cast<int>(answer.size() - sent), 0);
                if (count <= 0) break;
                sent += static_cast<size_t>(count);
            }
            shutdown(client.get(), SD_SEND);
        }
    }

    static void readRequest(SOCKET client) {
        std::string request;
        char buffer[8192];
        size_t headerEnd = std::string::npos;
        size_t wanted = 0;
        for (;;) {
            if (headerEnd == std::string::npos) {
                headerEnd = request.find("\r\n\r\n");
                if (headerEnd != std::string::npos) {
                    const size_t field = request.find("Content-Length: ");
                    const size_t body =
                        field == std::string::npos ? 0 : std::strtoull(&request[field + 16], nullptr, 10);
                    wanted = headerEnd + 4 + body;
                }
            }
            if (headerEnd != std::string::npos && request.size() >= wanted) return;
            const int count = recv(client, buffer, sizeof buffer, 0);
            if (count <= 0) return;
            request.append(buffer, static_cast<size_t>(count));
        }
    }

    WinsockSession winsock_;
    UniqueSocket listener_;
    unsigned short port_ = 0;
    std::mutex lock_;
    std::string answer_;
};

// A small file for the dump part, read again from its start for each post.
HANDLE dumpFile() {
    static const UniqueHandle file = [] {
        wchar_t folder[MAX_PATH], path[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        GetTempFileNameW(folder, L"zfz", 0, path);
        UniqueHandle made(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        DWORD written = 0;
        const char bytes[64] = "MDMP";
        if (!made || !WriteFile(made.get(), bytes, sizeof bytes, &written, nullptr)) std::abort();
        return made;
    }();
    return file.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static LoopbackService* service = new LoopbackService;
    static const std::optional<ZEFR::UploadUrl> url =
        ZEFR::UploadUrl::parse(L"http://127.0.0.1:" + std::to_wstring(service->port()) + L"/api/42/minidump/");
    static ZEFR::HttpPoster* poster = [] {
        ZEFR::HttpTimeouts timeouts;
        timeouts.resolveMs = timeouts.connectMs = timeouts.sendMs = timeouts.receiveMs = timeouts.responseMs =
            AttemptMs;
        timeouts.attemptMs = AttemptMs;
        return new ZEFR::HttpPoster(timeouts);
    }();
    if (!url) std::abort();
    service->setAnswer(std::string(reinterpret_cast<const char*>(data), size));

    const HANDLE file = dumpFile();
    LARGE_INTEGER start = {};
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    const ZEFR::MultipartBody body({{"product", "fuzz"}}, "answer.dmp", 64);
    const ULONGLONG begun = GetTickCount64();
    const ZEFR::HttpAnswer answer = poster->post(*url, body, file);
    // The deadline holds, with the poster's grace to see an exchange end.
    if (GetTickCount64() - begun > AttemptMs + 2000) std::abort();
    if (answer.status == 0 && answer.error == 0) std::abort();
    if (answer.retryAfterSeconds && *answer.retryAfterSeconds > 24 * 60 * 60) std::abort();
    ZEFR::RetryPolicy policy(1000, 60 * 60 * 1000);
    if (policy.delayMs(answer, 1) > DayMs) std::abort();
    ZEFR::judgeAnswer(answer);
    return 0;
}
