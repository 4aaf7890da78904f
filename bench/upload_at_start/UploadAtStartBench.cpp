// bench_upload_at_start: what having the waiting dumps sent at the start
// costs a host's start. A host (this program with --host) initialises the
// library on a dump directory that holds three dumps of earlier runs
// (2.5 MB each, dumps of this process), once with zefr_sendWaitingDumpsAtStart
// naming a service on 127.0.0.1 (a small one of this program's that reads
// each upload and answers 200) and once without; the runs alternate, and a
// run with the upload waits, before the next one starts, until the uploader
// has sent all three, so that no run meets another's uploader. Prints each
// run, the medians, and
//   RATIO upload_at_start_init <initialisation with / without>
//   RATIO upload_at_start_host <process start to its end, with / without>
// where the initialisation is timed inside the host, and the whole by this
// program from CreateProcess to the host's end (cleanup included).
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DirectMinidump.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.h"

namespace {

constexpr int Runs = 21;
constexpr DWORD Bound = 120000;
constexpr int WaitingDumps = 3;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double milliseconds(LONGLONG from, LONGLONG to) {
    LARGE_INTEGER frequency = {};
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to - from) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

LONGLONG now() {
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

// One host: names the service (unless "-"), initialises, prints the time.
int runHost(const wchar_t* directory, const wchar_t* url) {
    if (wcscmp(url, L"-") != 0 && zefr_sendWaitingDumpsAtStart(url, ZEFR_UPLOAD_SERVICE_FROM_URL) != S_OK) return 3;
    static ZEFR_APPLICATION_INFORMATION information = {};
    wcscpy(information.text32, L"bench_upload_at_start");
    const LONGLONG start = now();
    const HRESULT result = zefr_initializeApplication2(directory, &information, sizeof(information), 0,
                                                       ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER, false, 1);
    printf("init %.4f\n", milliseconds(start, now()));
    fflush(stdout);
    zefr_cleanup();
    return result == S_OK ? 0 : 1;
}

// A service on 127.0.0.1 that reads each request whole and answers 200 with
// an event id; it counts the uploads it took.
class LoopbackService {
public:
    LoopbackService() {
        WSADATA data = {};
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (listener_ == INVALID_SOCKET ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackService() {
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        if (thread_.joinable()) thread_.join();
        WSACleanup();
    }
    int port() const { return port_; }
    int taken() const { return taken_.load(); }

private:
    void serve() {
        for (;;) {
            SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            answer(client);
            closesocket(client);
        }
    }

    void answer(SOCKET client) {
        std::string head;
        char buffer[64 * 1024];
        size_t bodyStart = std::string::npos;
        while (bodyStart == std::string::npos) {
            const int got = recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) return;
            head.append(buffer, static_cast<size_t>(got));
            bodyStart = head.find("\r\n\r\n");
        }
        size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "}) {
            const size_t at = head.find(name);
            if (at != std::string::npos) length = static_cast<size_t>(_atoi64(head.c_str() + at + strlen(name)));
        }
        size_t left = length - std::min(length, head.size() - (bodyStart + 4));
        while (left > 0) {
            const int got = recv(client, buffer, static_cast<int>(std::min(left, sizeof(buffer))), 0);
            if (got <= 0) return;
            left -= static_cast<size_t>(got);
        }
        static const char reply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 32\r\nConnection: close\r\n\r\n"
            "0123456789abcdef0123456789abcdef";
        send(client, reply, static_cast<int>(sizeof(reply) - 1), 0);
        ++taken_;
    }

    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::atomic<int> taken_{0};
    std::thread thread_;
};

std::wstring newId() {
    UUID uuid = {};
    UuidCreate(&uuid);
    wchar_t text[40];
    swprintf(text, 40, L"%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(uuid.Data1),
             uuid.Data2, uuid.Data3, uuid.Data4[0], uuid.Data4[1], uuid.Data4[2], uuid.Data4[3], uuid.Data4[4],
             uuid.Data4[5], uuid.Data4[6], uuid.Data4[7]);
    return text;
}

// A dump directory whose one handler directory holds the waiting dumps.
std::wstring prepareFolder(const zefr_test::TemporaryDirectory& root, int run, const std::wstring& sample) {
    const std::wstring folder = root.file(L"run" + std::to_wstring(run));
    const std::wstring handler = folder + L"\\" + newId();
    CreateDirectoryW(folder.c_str(), nullptr);
    CreateDirectoryW(handler.c_str(), nullptr);
    for (int i = 0; i < WaitingDumps; ++i)
        CopyFileW(sample.c_str(), (handler + L"\\" + newId() + L".dmp").c_str(), TRUE);
    return folder;
}

struct Run {
    double initMs = -1;
    double hostMs = -1;
};

// Times one host from its start to its end, and reads its initialisation.
Run runOnce(zefr_test::ChildProcess& host, LONGLONG start) {
    Run run;
    if (!host.waitForExit(Bound) || host.exitCode() != 0) return run;
    run.hostMs = milliseconds(start, now());
    const std::string line = host.waitForOutputLine("init ", 10000);
    if (!line.empty()) run.initMs = atof(line.c_str() + 5);
    return run;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && wcscmp(argv[1], L"--host") == 0) return runHost(argv[2], argv[3]);

    zefr_test::TemporaryDirectory root(L"bench-upload-at-start");
    const std::wstring sample = root.file(L"sample.dmp");
    DirectMinidump writer;
    if (!writer.write(sample.c_str(), nullptr, 0, nullptr)) {
        fprintf(stderr, "bench_upload_at_start: no sample dump could be written\n");
        return 1;
    }
    LoopbackService service;
    if (service.port() == 0) {
        fprintf(stderr, "bench_upload_at_start: no loopback service\n");
        return 1;
    }
    const std::wstring url =
        L"http://127.0.0.1:" + std::to_wstring(service.port()) + L"/api/1/minidump/?sentry_key=bench";
    std::vector<double> initWith, initWithout, hostWith, hostWithout;
    for (int i = -1; i < Runs; ++i) {
        for (const bool with : {false, true}) {
            const std::wstring folder = prepareFolder(root, 2 * (i + 1) + (with ? 1 : 0), sample);
            const int takenBefore = service.taken();
            const LONGLONG start = now();
            zefr_test::ChildProcess host(zefr_test::programBesideThisOne(L"bench_upload_at_start.exe"),
                                         std::vector<std::wstring>{L"--host", folder, with ? url : L"-"});
            const Run run = runOnce(host, start);
            if (run.initMs < 0) {
                fprintf(stderr, "bench_upload_at_start: a host failed\n");
                return 1;
            }
            if (with) {
                // The host's job ends the uploader it started when `host`
                // goes: kept until the service has every dump, so that no
                // run meets another's uploader either.
                for (const ULONGLONG end = GetTickCount64() + Bound;
                     service.taken() < takenBefore + WaitingDumps && GetTickCount64() < end;)
                    Sleep(20);
                if (service.taken() < takenBefore + WaitingDumps) {
                    fprintf(stderr, "bench_upload_at_start: the upload at start did not send the waiting dumps\n");
                    return 1;
                }
            }
            if (i < 0) continue;  // the first runs load the programs from disk
            (with ? initWith : initWithout).push_back(run.initMs);
            (with ? hostWith : hostWithout).push_back(run.hostMs);
            printf("run %d %s: initialisation %.3f ms, host %.1f ms\n", i + 1, with ? "with upload" : "without",
                   run.initMs, run.hostMs);
        }
    }
    printf("median initialisation: %.3f ms with the upload at start, %.3f ms without\n", median(initWith),
           median(initWithout));
    printf("median host start to end: %.1f ms with, %.1f ms without\n", median(hostWith), median(hostWithout));
    printf("RATIO upload_at_start_init %.2f\n", median(initWith) / median(initWithout));
    printf("RATIO upload_at_start_host %.2f\n", median(hostWith) / median(hostWithout));
    return 0;
}
