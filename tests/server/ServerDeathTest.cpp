// A crash server that dies in the middle of a library host's dump, and a
// writer that dies under a living server: the host, which the server held
// suspended, ends (crash) or goes on (on-demand dump) within a bound.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HostRun.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace zefr_test;
using velmor::lumo::osdep::UniqueHandle;

namespace {

// From the kill to the host's end or the call's return; without the host's
// own rescue the host never gets there.
constexpr DWORD AfterDeathBound = 30000;
// Until the dump has started or the writer has ended, on a loaded machine.
constexpr DWORD StepBound = 90000;

enum class Moment {
    RequestTaken,    // the server killed once the dump file exists
    WriterWriting,   // the server killed while its writer runs
    WriterFinished,  // the server, held still, killed after its writer ended
    WriterKilled,    // the writer killed, the server lives on
};

struct DeathCase {
    const char* name;
    bool crash;  // else an on-demand dump
    Moment moment;
};

bool pollUntil(const std::function<bool()>& done, DWORD bound) {
    const ULONGLONG deadline = GetTickCount64() + bound;
    for (;;) {
        if (done()) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(10);
    }
}

void PrintTo(const DeathCase& c, std::ostream* out) { *out << c.name; }

// The dump writer that the server started (a process of the server's own
// program), 0 while there is none.
DWORD writerOf(DWORD server) {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
        if (entry.th32ParentProcessID == server && _wcsicmp(entry.szExeFile, L"zefrCrashServer.exe") == 0)
            return entry.th32ProcessID;
    return 0;
}

// Holds every thread of the process still, as a debugger would.
void suspendEveryThread(DWORD processId) {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != processId) continue;
        UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (thread) SuspendThread(thread.get());
    }
}

// Whether a file of that ending holds at least one byte: the writer is
// writing into it.
bool hasWrittenFileEndingWith(const std::wstring& directory, const std::wstring& ending) {
    for (const std::wstring& file : findAllFiles(directory)) {
        if (file.size() < ending.size() || file.compare(file.size() - ending.size(), ending.size(), ending) != 0)
            continue;
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) &&
            (data.nFileSizeLow != 0 || data.nFileSizeHigh != 0))
            return true;
    }
    return false;
}

bool hasFileEndingWith(const std::wstring& directory, const std::wstring& ending) {
    for (const std::wstring& file : findAllFiles(directory))
        if (file.size() >= ending.size() && file.compare(file.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    return false;
}

// Ends that one process, not what it started.
void terminate(DWORD processId) {
    UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId));
    ASSERT_TRUE(process) << GetLastError();
    ASSERT_TRUE(TerminateProcess(process.get(), 99));
    ASSERT_EQ(WaitForSingleObject(process.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
}

class ServerDeathTest : public CrashServerTest, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(ServerDeathTest, HostEndsOrGoesOnWithinItsBound) {
    const DeathCase& c = GetParam();
    auto server = startServer();
    ChildProcess host(programBesideThisOne(L"zefr_server_death_host.exe"),
                      {dumps.path(), c.crash ? L"crash" : L"generate"});
    std::string ready = host.waitForOutputLine("ready", 60000);
    ASSERT_FALSE(ready.empty()) << host.output() << server->log();
    const DWORD serverPid = server->processId();

    DWORD writer = 0;
    if (c.moment == Moment::RequestTaken) {
        ASSERT_TRUE(pollUntil([&] { return hasFileEndingWith(dumps.path(), L".tmp"); }, StepBound)) << server->log();
    } else {
        ASSERT_TRUE(pollUntil([&] { return (writer = writerOf(serverPid)) != 0; }, StepBound)) << server->log();
    }
    if (c.moment == Moment::WriterWriting || c.moment == Moment::WriterKilled) {
        ASSERT_TRUE(pollUntil([&] { return hasWrittenFileEndingWith(dumps.path(), L".tmp"); }, StepBound))
            << "awaited: the writer's first bytes in its .tmp file\n"
            << server->log();
    }
    if (c.moment == Moment::WriterFinished) {
        // Held still, the server cannot hand out the result.
        suspendEveryThread(serverPid);
        UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, writer));
        ASSERT_TRUE(process);
        ASSERT_EQ(WaitForSingleObject(process.get(), StepBound), static_cast<DWORD>(WAIT_OBJECT_0));
    }
    // Opened before the kill, so that its id cannot meanwhile name another.
    UniqueHandle outliving;
    if (c.moment == Moment::WriterWriting)
        outliving.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, writer));
    const ULONGLONG killed = GetTickCount64();
    terminate(c.moment == Moment::WriterKilled ? writer : serverPid);

    if (c.crash) {
        const bool ended = host.waitForExit(AfterDeathBound);
        const ULONGLONG milliseconds = GetTickCount64() - killed;
        ASSERT_TRUE(ended) << "the host still runs " << milliseconds << " ms after the kill\n"
                           << host.output() << server->log();
        std::printf("note: the host ended %llu ms after the kill\n", milliseconds);
        EXPECT_EQ(host.exitCode(), 0xC0000005u) << host.output();
        // The line may still be on its way through the pipe.
        EXPECT_FALSE(host.waitForOutputLine("crash-callback", 10000).empty()) << host.output();
        std::vector<HostLine> lines = parseHostOutput(host.output());
        size_t callbacks = 0;
        for (const HostLine& line : lines) {
            if (line.event != "crash-callback") continue;
            ++callbacks;
            EXPECT_EQ(line["dump_id"], "") << host.output();
        }
        EXPECT_EQ(callbacks, 1u) << host.output();
    } else {
        std::string generated = host.waitForOutputLine("generate", AfterDeathBound);
        const ULONGLONG milliseconds = GetTickCount64() - killed;
        ASSERT_FALSE(generated.empty()) << "the call has not returned " << milliseconds << " ms after the kill\n"
                                        << host.output() << server->log();
        std::printf("note: the call returned %llu ms after the kill\n", milliseconds);
        EXPECT_EQ(generated, "generate\tpath=") << host.output();
        EXPECT_FALSE(host.waitForOutputLine("counter\tadvanced=1", 10000).empty()) << host.output();
        EXPECT_TRUE(host.waitForExit(10000));
        EXPECT_EQ(host.exitCode(), 0u) << host.output();
    }
    if (c.moment == Moment::WriterWriting) {
        // A writer that runs outlives its server: it ends by its own outcome,
        // a kept dump or the error of its write, never cut off with its
        // server (which leaves exit code 0 and no dump).
        const UniqueHandle& process = outliving;
        if (process) {
            ASSERT_EQ(WaitForSingleObject(process.get(), StepBound), static_cast<DWORD>(WAIT_OBJECT_0))
                << "awaited: the end of the writer that outlived its server";
            DWORD code = 0;
            ASSERT_TRUE(GetExitCodeProcess(process.get(), &code));
            std::vector<std::wstring> files = findDumpFiles(dumps.path());
            if (code == 0) {
                ASSERT_EQ(files.size(), 1u) << "the writer ended with 0 but kept no dump";
                minidump::readMinidumpFile(files[0]);
            }
        }
    }
    if (c.moment == Moment::WriterFinished) {
        // The writer finished on its own: its dump is whole.
        std::vector<std::wstring> files = findDumpFiles(dumps.path());
        ASSERT_EQ(files.size(), 1u);
        minidump::MinidumpFile dump = minidump::readMinidumpFile(files[0]);
        ASSERT_TRUE(dump.exception.has_value());
        if (c.crash) {
            EXPECT_EQ(dump.exception->code, 0xC0000005u);
            EXPECT_EQ(std::to_string(dump.exception->threadId), parseHostOutput(ready)[0]["thread"]);
        }
    }
}

const DeathCase deathCases[] = {
    {"CrashServerKilledWhenTheRequestIsTaken", true, Moment::RequestTaken},
    {"CrashServerKilledWhileTheWriterWrites", true, Moment::WriterWriting},
    {"CrashServerKilledAfterTheWriterFinished", true, Moment::WriterFinished},
    {"CrashWriterKilledServerLives", true, Moment::WriterKilled},
    {"OnDemandServerKilledWhenTheRequestIsTaken", false, Moment::RequestTaken},
    {"OnDemandServerKilledWhileTheWriterWrites", false, Moment::WriterWriting},
    {"OnDemandServerKilledAfterTheWriterFinished", false, Moment::WriterFinished},
};

INSTANTIATE_TEST_SUITE_P(Moments, ServerDeathTest, ::testing::ValuesIn(deathCases),
                         [](const ::testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

// A thread to leave running that is not the client's own is ignored, so the
// client's threads are all suspended as before.
TEST_F(CrashServerTest, ThreadLeftRunningOfAnotherProcessIsIgnored) {
    auto server = startServer();
    DWORD serverThread = 0;
    {
        UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
        THREADENTRY32 entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Thread32First(snapshot.get(), &entry); more && serverThread == 0;
             more = Thread32Next(snapshot.get(), &entry))
            if (entry.th32OwnerProcessID == server->processId()) serverThread = entry.th32ThreadID;
    }
    ASSERT_NE(serverThread, 0u);
    struct Case {
        DWORD thread;
        const char* reason;
    };
    const Case cases[] = {{serverThread, "a thread of another process"}, {0xFFFFFFF0u, "no such thread"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ZEFR::RegistrationMessage request = makeRequest(registration(), nullptr);
        request.threadLeftRunning = c.thread;
        std::vector<uint8_t> reply;
        transactRaw(sessionMasterPipe(), &request, sizeof(request), reply);
        EXPECT_FALSE(server
                         ->waitForLog("thread-left-running-ignored " + pidText(GetCurrentProcessId()) +
                                      "thread=" + std::to_string(c.thread) + " reason=" + c.reason)
                         .empty())
            << server->log();
    }
}

}  // namespace
