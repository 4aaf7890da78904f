// bench_register: zefr_initializeApplication2 with the test peer answering
// at level 7 on the session master pipe (registration, acknowledgement, the
// watcher, the message pipe and the application record as a type-8
// message) against the same call with no server (in-process set-up), in the
// same process. Prints the medians and
//   RATIO register <with server / without>
// Then 100 copies of this program initialise at the same moment beside the
// real crash server, without requiring it, and count how many it took on:
//   RATIO register_burst_100 <registered / 100>
// and how long the burst took, from the start signal to the last host's end.
// Then 100 copies open the master pipe at the same moment the way a client
// that waits only once does (open; when busy, one wait of up to 2000 ms and
// one more open), and hold their connection for 300 ms, as a host does
// while it registers:
//   RATIO register_burst_100_one_wait <found an instance / 100>
// Last, 64 threads hold master-pipe connections without a word (32 on each
// master pipe, each opening again as soon as the server closes its
// connection) while 20 hosts initialise at the same moment:
//   RATIO register_hogged_20 <registered / 20>
#include "DirectMinidump.h"
#include "common/PipeProtocol.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/PipeIo.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "zefrInterface.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

using namespace zefr_test;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The test peer on the session master pipe, at level 7.
std::vector<std::wstring> peerArguments() {
    wchar_t sessionPipe[ZEFR::MasterPipeNameCapacity];
    ZEFR::formatOwnSessionMasterPipeName(sessionPipe);
    return {L"--pipe", sessionPipe, L"--level", L"7", L"--lifetime", L"300000"};
}

// One initialisation, timed; the handler is cleaned up outside the timing.
// -1 when the outcome is not the expected one.
double timeInitialisation(const std::wstring& directory, DWORD expectedServer) {
    static ZEFR_APPLICATION_INFORMATION information = {};
    wcscpy(information.text32, L"bench_register");
    LONGLONG start = performanceCounter();
    HRESULT result = zefr_initializeApplication2(directory.c_str(), &information, sizeof(information), 0,
                                                 ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER, false, 1);
    double elapsed = elapsedMilliseconds(start, performanceCounter());
    DWORD server = zefr_getServerProcessID();
    zefr_cleanup();
    return result == S_OK && server == expectedServer ? elapsed : -1;
}

bool measure(const char* name, const std::wstring& directory, DWORD expectedServer, std::vector<double>& times) {
    const int repetitions = 7;
    for (int i = -1; i < repetitions; ++i) {
        double elapsed = timeInitialisation(directory, expectedServer);
        if (elapsed < 0) {
            fprintf(stderr, "bench_register: initialisation %s failed\n", name);
            return false;
        }
        if (i < 0) continue;  // the first call loads and prepares more than later ones
        times.push_back(elapsed);
        printf("run %d %s: %.2f ms\n", i + 1, name, elapsed);
    }
    return true;
}

constexpr int BurstHosts = 100;
constexpr DWORD BurstBound = 120000;  // for every wait of the burst

// One host of the burst: waits for the start event, initialises, and exits
// with 0 when the server with that process id took it on, else 1.
int runBurstHost(const wchar_t* startEvent, const wchar_t* directory, DWORD serverProcessId) {
    velmor::lumo::osdep::UniqueHandle start(OpenEventW(SYNCHRONIZE, FALSE, startEvent));
    if (!start || WaitForSingleObject(start.get(), BurstBound) != WAIT_OBJECT_0) return 2;
    static ZEFR_APPLICATION_INFORMATION information = {};
    wcscpy(information.text32, L"bench_register burst");
    HRESULT result = zefr_initializeApplication2(directory, &information, sizeof(information), 0,
                                                 ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER, false, 1);
    bool registered = result == S_OK && zefr_getServerProcessID() == serverProcessId;
    zefr_cleanup();
    return registered ? 0 : 1;
}

// One host of the second burst: waits for the start event, opens the
// session master pipe with one wait for a busy pipe, and holds it for
// 300 ms. Exits with 0 when it found an instance, 1 when the pipe stayed busy.
int runOneWaitHost(const wchar_t* startEvent) {
    velmor::lumo::osdep::UniqueHandle start(OpenEventW(SYNCHRONIZE, FALSE, startEvent));
    if (!start || WaitForSingleObject(start.get(), BurstBound) != WAIT_OBJECT_0) return 2;
    wchar_t name[ZEFR::MasterPipeNameCapacity];
    ZEFR::formatOwnSessionMasterPipeName(name);
    velmor::lumo::osdep::UniqueHandle pipe;
    for (int attempt = 0; attempt < 2 && !pipe; ++attempt) {
        pipe.reset(CreateFileW(name, GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe) break;
        const DWORD error = GetLastError();
        if (error != ERROR_PIPE_BUSY) return 3;
        if (attempt == 0 && !WaitNamedPipeW(name, 2000)) return 1;
    }
    if (!pipe) return 1;
    Sleep(300);
    return 0;
}

// Threads that keep master-pipe instances taken without sending anything:
// each opens its pipe, waits (bounded) until the server closes the
// connection, and opens it again, until the object goes.
class MasterPipeHogs {
public:
    explicit MasterPipeHogs(size_t perName) {
        wchar_t session[ZEFR::MasterPipeNameCapacity];
        ZEFR::formatOwnSessionMasterPipeName(session);
        const std::wstring names[] = {session, ZEFR::GlobalMasterPipeName};
        for (const std::wstring& name : names)
            for (size_t i = 0; i < perName; ++i) threads_.emplace_back([this, name] { hog(name); });
    }
    ~MasterPipeHogs() {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
    }
    MasterPipeHogs(const MasterPipeHogs&) = delete;
    MasterPipeHogs& operator=(const MasterPipeHogs&) = delete;

private:
    void hog(const std::wstring& name) {
        while (!stop_) {
            DWORD error = 0;
            BoundedPipe pipe = openMessagePipe(name, 1, error);
            if (!pipe) {
                Sleep(1);
                continue;
            }
            uint8_t byte = 0;
            while (!stop_ && pipe.read(&byte, 1, 200, "a hogged master pipe").timedOut()) {}
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The share of a burst of hosts (started with that mode) that exited with
// 0; -1 when the burst could not be run.
double runBurst(const ServerProcess& server, const wchar_t* mode, const std::wstring& directory, const char* what,
                int count = BurstHosts) {
    std::wstring startName = L"Local\\zefr-register-burst-" + std::to_wstring(GetCurrentProcessId()) + mode;
    velmor::lumo::osdep::UniqueHandle start(CreateEventW(nullptr, TRUE, FALSE, startName.c_str()));
    if (!start) return -1;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::vector<std::unique_ptr<ChildProcess>> hosts;
    for (int i = 0; i < count; ++i) {
        hosts.emplace_back(new ChildProcess(self, {mode, startName, directory, std::to_wstring(server.processId())}));
        if (!hosts.back()->started()) return -1;
    }
    Sleep(2000);  // every host is up and waits for the event
    const LONGLONG started = performanceCounter();
    SetEvent(start.get());
    int succeeded = 0;
    for (auto& host : hosts) {
        if (!host->waitForExit(BurstBound)) continue;
        if (host->exitCode() == 0)
            ++succeeded;
        else if (host->exitCode() != 1)
            fprintf(stderr, "bench_register: a host of the burst ended with %lu\n", host->exitCode());
    }
    printf("burst of %d hosts beside the crash server: %d %s, %.0f ms to the last host's end\n", count, succeeded, what,
           elapsedMilliseconds(started, performanceCounter()));
    return succeeded / static_cast<double>(count);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 5 && std::wstring(argv[1]) == L"--burst-host")
        return runBurstHost(argv[2], argv[3], static_cast<DWORD>(wcstoul(argv[4], nullptr, 10)));
    if (argc == 5 && std::wstring(argv[1]) == L"--one-wait-host") return runOneWaitHost(argv[2]);
    TemporaryDirectory dumps;
    std::vector<double> without, with;
    if (!measure("without server", dumps.path(), 0, without)) return 1;
    {
        PeerProcess peer(peerArguments());
        if (!peer.ready()) {
            fprintf(stderr, "bench_register: the test peer did not start\n");
            return 1;
        }
        if (!measure("with server", dumps.path(), peer.processId(), with)) return 1;
    }
    printf("initialisation, median of %zu: with server at level 7 %.2f ms, without server %.2f ms\n", with.size(),
           median(with), median(without));
    printf("RATIO register %.3f\n", median(with) / median(without));
    ServerProcess server;
    if (!server.started() || server.waitForLog("ready pid=", BurstBound).empty()) {
        fprintf(stderr, "bench_register: the crash server did not start\n");
        return 1;
    }
    double burst = runBurst(server, L"--burst-host", dumps.path(), "registered");
    if (burst < 0) return 1;
    printf("RATIO register_burst_100 %.2f\n", burst);
    Sleep(2000);  // the server is idle again
    double oneWait = runBurst(server, L"--one-wait-host", dumps.path(), "found an instance with one wait");
    if (oneWait < 0) return 1;
    printf("RATIO register_burst_100_one_wait %.2f\n", oneWait);
    double hogged = 0;
    {
        MasterPipeHogs hogs(32);
        Sleep(2000);  // the hogs hold what they can get
        hogged = runBurst(server, L"--burst-host", dumps.path(), "registered beside 64 silent connections", 20);
    }
    if (hogged < 0) return 1;
    printf("RATIO register_hogged_20 %.2f\n", hogged);
    return 0;
}
