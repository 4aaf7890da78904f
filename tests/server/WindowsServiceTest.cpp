// zefrCrashServer.exe as a Windows service under Wine's service manager:
// installed with its options, started with sc, serving a host whose dump it
// writes, stopped with sc, and removed; and not installed when its options
// name folders it could not use.
#include <gtest/gtest.h>

#include "DetachedServer.h"
#include "ServerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Deadline.h"
#include "tests/support/HostRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"
#include "zefrInterface.h"

using namespace zefr_test;

namespace {

// Runs the server's executable that lies beside the test program, so the tests install the one
// built with them. The same program is the installer, the service and the uninstaller; the
// arguments decide which.
ChildResult server(const std::vector<std::wstring>& arguments) {
    return runChild(programBesideThisOne(L"zefrCrashServer.exe"), arguments, 120000);
}

// Names sc.exe by its full path in the system directory, so the search path has no say in which
// program runs.
ChildResult sc(const std::vector<std::wstring>& arguments) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    return runChild(std::wstring(system) + L"\\sc.exe", arguments, 60000);
}

// Returns the service's current state, or 0 when it cannot be asked. Windows numbers its states
// from SERVICE_STOPPED, which is 1, so 0 is never a real state and the tests read it as "not
// installed". A manager that cannot be opened or a query that fails gives 0 too.
DWORD serviceState() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return 0;
    SC_HANDLE service = OpenServiceW(manager, L"zefrCrashServer", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status = {};
    const bool queried = service != nullptr && QueryServiceStatus(service, &status);
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return queried ? status.dwCurrentState : 0;
}

// Polls every 100 ms. The state is checked before the clock, so a service already in the state
// succeeds whatever the bound, and one that gets there during the last sleep still counts.
bool waitForState(DWORD state, DWORD bound) {
    const ULONGLONG end = GetTickCount64() + boundWithinTest(bound);
    while (serviceState() != state) {
        if (GetTickCount64() >= end) return false;
        Sleep(100);
    }
    return true;
}

// Removes the service whatever the test did: an automatic service left in
// the prefix would start with it and own the pipes of every later test.
struct ServiceRemoval {
    // Runs also when a failed ASSERT returns early from the test body. After a test that removed
    // the service itself the state is 0 and nothing is started.
    ~ServiceRemoval() {
        if (serviceState() != 0) server({L"--uninstall-service"});
    }
};

TEST_F(CrashServerTest, RunsAsAServiceUnderTheServiceManager) {
    ServiceRemoval removal;
    const std::wstring log = dumps / L"service.log";
    ChildResult installed = server({L"--install-service", L"--log", log});
    ASSERT_EQ(installed.exitCode, 0u) << installed.describe();
    // Installing only registers the service; it stays stopped until sc starts it below.
    EXPECT_EQ(serviceState(), static_cast<DWORD>(SERVICE_STOPPED));
    // The second install must fail and leave the first in place, since the steps that follow start
    // that one.
    ChildResult again = server({L"--install-service"});
    EXPECT_NE(again.exitCode, 0u) << again.describe();
    EXPECT_NE(again.errors.find("installed already"), std::string::npos) << again.describe();

    ChildResult started = sc({L"start", L"zefrCrashServer"});
    EXPECT_EQ(started.exitCode, 0u) << started.describe();
    // sc returns once the start is requested, while the service may still be starting, so the
    // state has to be polled.
    ASSERT_TRUE(waitForState(SERVICE_RUNNING, 60000)) << readSharedFile(log);
    EXPECT_FALSE(waitForFileLine(log, "ready pid=", 30000).empty()) << readSharedFile(log);
    ChildResult queried = sc({L"query", L"zefrCrashServer"});
    EXPECT_NE(queried.output.find("RUNNING"), std::string::npos) << queried.describe();

    // A host registers with the service and has its dump written by it.
    const std::wstring hostDumps = dumps / L"host";
    // The host gets a folder of its own, apart from the service's log in the directory above.
    CreateDirectoryW(hostDumps.c_str(), nullptr);
    HostRun run = runTestHost({L"--dir", hostDumps, L"--options", L"0x11", L"--require-server", L"--init", L"app2",
                               L"--generate", L"kind=0"});
    const HostLine* generated = run.first("generate");
    ASSERT_NE(generated, nullptr) << run.describe();
    const std::string path = (*generated)["path"];
    ASSERT_FALSE(path.empty()) << run.describe() << readSharedFile(log);
    minidump::MinidumpFile dump = minidump::readMinidumpFile(wideText(path));
    ASSERT_TRUE(dump.threadIds.has_value());
    // The flag tells a dump written by another process from one that the host wrote itself; a file
    // at the path alone would not show that the service did the work.
    EXPECT_NE(dump.threadIds->validity & ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS, 0u);
    EXPECT_FALSE(waitForFileLine(log, "dump pid=", 10000).empty()) << readSharedFile(log);

    ChildResult stopped = sc({L"stop", L"zefrCrashServer"});
    EXPECT_EQ(stopped.exitCode, 0u) << stopped.describe();
    // As with starting, sc can return before the service has stopped.
    EXPECT_TRUE(waitForState(SERVICE_STOPPED, 60000)) << readSharedFile(log);
    EXPECT_FALSE(waitForFileLine(log, "ending reason=service stop", 10000).empty()) << readSharedFile(log);

    ChildResult removed = server({L"--uninstall-service"});
    EXPECT_EQ(removed.exitCode, 0u) << removed.describe();
    EXPECT_EQ(serviceState(), 0u);
}

TEST_F(CrashServerTest, InstallRefusesFoldersTheServiceCouldNotUse) {
    ServiceRemoval removal;
    const std::wstring missingFolder = dumps / L"missing";
    const std::wstring file = dumps / L"a-file";
    writeFileBytes(file, {'x'});
    // This log path is usable, so the second case can be refused only for its dump root. It also
    // shows below that a refused install creates no log.
    const std::wstring usableLog = dumps / L"service.log";
    struct Case {
        const char* name;
        std::vector<std::wstring> arguments;
        std::string refusal;
    };
    const Case cases[] = {
        {"a log folder that does not exist",
         {L"--install-service", L"--log", missingFolder + L"\\service.log"},
         "--log " + narrowText(missingFolder) + "\\service.log: its folder " + narrowText(missingFolder) +
             " does not exist"},
        {"a dump root that is a file",
         {L"--install-service", L"--log", usableLog, L"--dump-root", file},
         "--dump-root " + narrowText(file) + ": is a file, not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult refused = server(c.arguments);
        EXPECT_EQ(refused.exitCode, 1u) << refused.describe();
        EXPECT_NE(refused.errors.find("zefrCrashServer: " + c.refusal), std::string::npos) << refused.describe();
        EXPECT_NE(refused.errors.find("the service is not installed"), std::string::npos) << refused.describe();
        EXPECT_EQ(refused.output.find("installed service"), std::string::npos) << refused.describe();
        // Checked after each case, so a service installed by mistake is reported under the case
        // that did it.
        EXPECT_EQ(serviceState(), 0u) << "a service was installed";
        EXPECT_FALSE(fileExists(usableLog));
    }
}

}  // namespace
