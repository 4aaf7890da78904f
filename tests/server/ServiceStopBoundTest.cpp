// The service's stop while an upload hangs: the service manager sees a new
// checkpoint at least every few seconds, and the service has stopped within
// the bound it reports, whatever the upload's own time-out.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "DetachedServer.h"
#include "ServerFixture.h"
#include "server/WindowsService.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Deadline.h"
#include "tests/support/HostRun.h"
#include "tests/support/Text.h"

using namespace zefr_test;

namespace {

// Runs the server program only for the short install and uninstall calls. The service itself is
// started and stopped through sc, so the service manager runs it.
ChildResult server(const std::vector<std::wstring>& arguments) {
    return runChild(programBesideThisOne(L"zefrCrashServer.exe"), arguments, 120000);
}

ChildResult sc(const std::vector<std::wstring>& arguments) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    return runChild(std::wstring(system) + L"\\sc.exe", arguments, 60000);
}

// The service's status; dwCurrentState 0 when it is not installed.
SERVICE_STATUS serviceStatus() {
    // Zero is none of the service states (SERVICE_STOPPED is 1), so callers can tell a stopped
    // service from one that could not be queried. A failure to open the service manager also reads
    // as 0.
    SERVICE_STATUS status = {};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return status;
    SC_HANDLE service = OpenServiceW(manager, ZEFR::server::ServiceName, SERVICE_QUERY_STATUS);
    if (service == nullptr || !QueryServiceStatus(service, &status)) status = {};
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status;
}

// Uninstalls on every way out of the test, also when an ASSERT returns early. A service that is
// already gone reads as state 0 and is left alone.
struct ServiceRemoval {
    ~ServiceRemoval() {
        if (serviceStatus().dwCurrentState != 0) server({L"--uninstall-service"});
    }
};

// A port on 127.0.0.1 that takes connections and never answers.
class SilentListener {
public:
    SilentListener() {
        WSADATA data;
        // Remembered so that the destructor calls WSACleanup only for a startup that succeeded.
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        // The port stays 0, so the system picks a free one; getsockname below writes the chosen
        // port back into address.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        // Any failure returns with port_ still 0, which the test checks before it uses the
        // listener.
        if (socket_ == INVALID_SOCKET || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(socket_, 8) != 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        // Accepted connections stay open until here; closing one earlier would end the upload's
        // wait for an answer.
        for (SOCKET taken : taken_) closesocket(taken);
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        if (started_) WSACleanup();
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }
    // Takes one connection, waiting up to the bound; false when none came.
    bool takeConnection(DWORD bound) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_, &readable);
        const DWORD wait = boundWithinTest(bound);
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
        timeval timeout = {static_cast<long>(wait / 1000), static_cast<long>(wait % 1000) * 1000};
        // Winsock ignores the first argument. With one socket in the set, 1 means a connection is
        // waiting, 0 a time-out and SOCKET_ERROR a failure.
        if (select(0, &readable, nullptr, nullptr, &timeout) != 1) return false;
        SOCKET taken = accept(socket_, nullptr, nullptr);
        if (taken == INVALID_SOCKET) return false;
        taken_.push_back(taken);
        return true;
    }

private:
    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    int port_ = 0;
    std::vector<SOCKET> taken_;
};

TEST_F(CrashServerTest, ServiceStopsWithinItsBoundWhileAnUploadHangs) {
    using namespace ZEFR::server;
    SilentListener silent;
    ASSERT_NE(silent.port(), 0) << "no listening socket";
    // Declared before the install, so a half-done install is removed too, and after the listener,
    // so the uninstall runs while the listener is still open.
    ServiceRemoval removal;
    const std::wstring log = dumps / L"service.log";
    const std::wstring url =
        L"http://127.0.0.1:" + std::to_wstring(silent.port()) + L"/api/1/minidump/?sentry_key=0123456789abcdef";
    ChildResult installed = server({L"--install-service", L"--log", log, L"--upload", url, L"--upload-queue",
                                    dumps / L"upload-queue.txt", L"--upload-timeout-ms", L"300000"});
    ASSERT_EQ(installed.exitCode, 0u) << installed.describe();
    ChildResult started = sc({L"start", L"zefrCrashServer"});
    ASSERT_EQ(started.exitCode, 0u) << started.describe();
    // sc returns once the start is requested, not when the service is ready; the log line shows
    // that it is.
    ASSERT_FALSE(waitForFileLine(log, "ready pid=", 60000).empty()) << readSharedFile(log);

    const std::wstring hostDumps = dumps / L"host";
    CreateDirectoryW(hostDumps.c_str(), nullptr);
    HostRun run = runTestHost({L"--dir", hostDumps, L"--options", L"0x11", L"--require-server", L"--init", L"app2",
                               L"--generate", L"kind=0"});
    const HostLine* generated = run.first("generate");
    ASSERT_NE(generated, nullptr) << run.describe();
    ASSERT_FALSE((*generated)["path"].empty()) << run.describe() << readSharedFile(log);
    // The stop may be asked only once the upload has connected, or it could find no upload
    // hanging.
    ASSERT_TRUE(silent.takeConnection(60000)) << "awaited: the upload's connection\n" << readSharedFile(log);

    // Taken before sc runs, so the measured time includes sc's own.
    const ULONGLONG stopAsked = GetTickCount64();
    ChildResult stopped = sc({L"stop", L"zefrCrashServer"});
    EXPECT_EQ(stopped.exitCode, 0u) << stopped.describe();
    // Every status while the stop is pending: its checkpoint must advance
    // before the wait hint given with the one before it has passed.
    SERVICE_STATUS status = serviceStatus();
    DWORD checkpoint = status.dwCheckPoint, hint = status.dwWaitHint;
    ULONGLONG checkpointAt = GetTickCount64();
    // Ends 5 seconds after the limit checked below, so a slightly late stop is still seen and
    // measured.
    const ULONGLONG end = stopAsked + boundWithinTest(ServiceStopMilliseconds + 15000);
    while (status.dwCurrentState == SERVICE_STOP_PENDING && GetTickCount64() < end) {
        Sleep(50);  // a polling interval; every wait here has its own end
        status = serviceStatus();
        const ULONGLONG now = GetTickCount64();
        if (status.dwCheckPoint != checkpoint) {
            // Uses the hint that came with the previous checkpoint. With a hint of 3000 seen at
            // 10000, the next checkpoint must be seen by 14000; the extra second allows for
            // polling and query delays.
            EXPECT_LE(now - checkpointAt, static_cast<ULONGLONG>(hint) + 1000)
                << "checkpoint " << checkpoint << " outlived its wait hint of " << hint << " ms";
            checkpoint = status.dwCheckPoint;
            hint = status.dwWaitHint;
            checkpointAt = now;
        }
    }
    const ULONGLONG took = GetTickCount64() - stopAsked;
    // The loop ran out of time, so the last checkpoint has no successor to measure against; its
    // age until now is checked instead.
    if (status.dwCurrentState == SERVICE_STOP_PENDING) {
        EXPECT_LE(GetTickCount64() - checkpointAt, static_cast<ULONGLONG>(hint) + 1000)
            << "checkpoint " << checkpoint << " outlived its wait hint of " << hint << " ms";
    }
    // State 0, a service that could not be queried, ends the loop as well and fails here.
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED))
        << "awaited: the service stopped within " << ServiceStopMilliseconds << " ms and a margin; state "
        << status.dwCurrentState << " after " << took << " ms\n"
        << readSharedFile(log);
    EXPECT_LE(took, static_cast<ULONGLONG>(ServiceStopMilliseconds) + 10000) << readSharedFile(log);
    EXPECT_FALSE(waitForFileLine(log, "ending reason=service stop", 1000).empty()) << readSharedFile(log);
}

}  // namespace
