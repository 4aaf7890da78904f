// The running server controlled from another process: zefrCrashServer.exe
// --status, --list, --send, --dump and --stop, each with its answer and its
// exit code; a dump of a registered host that hangs, taken from outside;
// every message answered, a blank one too; callers that take every
// instance, and a squatter on the control pipe's name.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <gtest/gtest.h>

#include "tests/support/Deadline.h"

#include <cstdio>
#include <thread>

#include "ServerFixture.h"
#include "common/PipeProtocol.h"
#include "server/ControlChannel.h"
#include "server/ControlClient.h"
#include "server/ServerOptions.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HostRun.h"
#include "tests/support/PipeIo.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"
#include "zefrInterface.h"

using namespace zefr_test;
using velmor::lumo::osdep::UniqueLocalMemory;

namespace {

ChildResult control(const std::vector<std::wstring>& arguments) {
    return runChild(programBesideThisOne(L"zefrCrashServer.exe"), arguments, 180000);
}

const wchar_t* const Payload = L"00112233445566778899aabbccddeeff01020304";

std::wstring sessionControlPipe() { return sessionMasterPipe() + L"_Control"; }
std::wstring globalControlPipe() { return std::wstring(ZEFR::GlobalMasterPipeName) + L"_Control"; }

// One raw message on the session's control pipe and its answer: the exit
// code and the text, or why none came within the bound.
struct RawAnswer {
    PipeResult read;
    uint32_t exitCode = 0xFFFFFFFF;
    std::string text;
};

RawAnswer askRaw(const std::string& message, DWORD bound) {
    RawAnswer answer;
    DWORD error = 0;
    BoundedPipe pipe = openMessagePipe(sessionControlPipe(), 5000, error);
    if (!pipe) {
        answer.read.what = "opening the control pipe";
        answer.read.error = error;
        return answer;
    }
    answer.read = pipe.write(message.data(), static_cast<DWORD>(message.size()), 5000, "the message");
    if (!answer.read.ok()) return answer;
    char buffer[4096];
    answer.read = pipe.read(buffer, sizeof(buffer), bound, "the server's answer");
    if (answer.read.ok() && answer.read.bytes >= sizeof(answer.exitCode)) {
        memcpy(&answer.exitCode, buffer, sizeof(answer.exitCode));
        answer.text.assign(buffer + sizeof(answer.exitCode), answer.read.bytes - sizeof(answer.exitCode));
    }
    return answer;
}

TEST_F(CrashServerTest, ControlCommandsAnswerWithTheirExitCodes) {
    auto server = startServer();
    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(registration(), why)) << why << server->log();
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    struct Case {
        std::vector<std::wstring> arguments;
        DWORD exitCode;
        const char* output;  // in standard output, or in standard error
    };
    const Case cases[] = {
        {{L"--status"}, 0, "clients=1 dumps-in-progress=0"},
        {{L"--status"}, 0, "MasterPipe64_1_Control"},
        {{L"--list"}, 0, "1 registered"},
        {{L"--send", pid, Payload}, 0, "sending to"},
        {{L"--send", L"4000000000", Payload}, ZEFR::server::ExitCommandFailed, "no registered client"},
        {{L"--dump", L"4000000000"}, ZEFR::server::ExitCommandFailed, "no registered client"},
        {{L"--dump", L"x"}, ZEFR::server::ExitUsage, "not a process id"},
        {{L"--status", L"--list"}, ZEFR::server::ExitUsage, "only one of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrowText(c.arguments[0]));
        ChildResult result = control(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        EXPECT_NE((result.output + result.errors).find(c.output), std::string::npos) << result.describe();
    }
    std::vector<uint8_t> message;
    EXPECT_TRUE(client.readServerMessage(message)) << server->log();
    EXPECT_FALSE(server->waitForLog("control pid=").empty()) << server->log();

    ChildResult stop = control({L"--stop"});
    EXPECT_EQ(stop.exitCode, 0u) << stop.describe();
    EXPECT_NE(stop.output.find("stopping pid=" + std::to_string(server->processId())), std::string::npos)
        << stop.describe();
    EXPECT_EQ(server->waitForExit(), 0u) << server->log();
    EXPECT_NE(server->log().find("ending reason=stop command"), std::string::npos) << server->log();
    EXPECT_EQ(WaitForSingleObject(client.handle(ZEFR::ServerEndedHandle), 10000), WAIT_OBJECT_0);
    ChildResult none = control({L"--status"});
    EXPECT_EQ(none.exitCode, static_cast<DWORD>(ZEFR::server::ExitNoServer)) << none.describe();
}

// Every message gets an answer within the step's bound, the empty and the
// blank ones too, and the server then still ends on --stop.
TEST_F(CrashServerTest, EveryControlMessageIsAnsweredAndStopStillEndsTheServer) {
    auto server = startServer();
    const uint32_t usage = ZEFR::server::ExitUsage;
    struct Case {
        const char* what;
        std::string message;
        uint32_t exitCode;
        const char* answer;
    };
    const Case cases[] = {
        {"an empty message", std::string(), usage, "no command given"},
        {"spaces", "   ", usage, "no command given"},
        {"a newline", "\n", usage, "no command given"},
        {"a NUL", std::string(1, '\0'), usage, "no command given"},
        {"CR LF and a tab", "\r\n\t", usage, "no command given"},
        {"unknown words", "frobnicate now", usage, "unknown command: frobnicate now"},
        {"longer than a request", std::string(ZEFR::server::ControlChannel::RequestBytes + 500, 's'), usage,
         "longer than 1024 bytes"},
        {"a command", "status", 0, "clients=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawAnswer answer = askRaw(c.message, ZEFR::server::ControlChannel::StepMilliseconds + 5000);
        EXPECT_TRUE(answer.read.ok()) << answer.read.describe() << "\n" << server->log();
        if (!answer.read.ok()) continue;
        EXPECT_EQ(answer.exitCode, c.exitCode) << answer.text;
        EXPECT_NE(answer.text.find(c.answer), std::string::npos) << answer.text;
    }
    const ULONGLONG asked = GetTickCount64();
    ChildResult stop = control({L"--stop"});
    EXPECT_EQ(stop.exitCode, 0u) << stop.describe();
    const DWORD exitCode = server->waitForExit(60000);
    EXPECT_EQ(exitCode, 0u) << "the server did not end within 60 s of --stop\n" << server->log();
    printf("the server %s %llu ms after --stop\n", exitCode == STILL_ACTIVE ? "still ran (and was ended)" : "ended",
           GetTickCount64() - asked);
}

// Callers that take every control instance without a word: a caller then
// is told that the server is busy, with an exit code of its own, not that
// no server runs; once they are gone it is answered again.
TEST_F(CrashServerTest, CallerFindingEveryControlInstanceTakenIsToldBusy) {
    auto server = startServer();
    struct Case {
        const char* what;
        std::vector<std::wstring> taken;
        std::vector<std::wstring> arguments;
    };
    const Case cases[] = {
        {"this session's server asked alone", {sessionControlPipe()}, {L"--status", L"--session-only"}},
        {"this session's and the machine's", {sessionControlPipe(), globalControlPipe()}, {L"--status"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BoundedPipe> silent;
        for (const std::wstring& name : c.taken)
            for (DWORD i = 0; i < ZEFR::server::ControlChannel::InstancesPerName; ++i) {
                DWORD error = 0;
                silent.push_back(openMessagePipe(name, 5000, error));
                ASSERT_TRUE(silent.back()) << "instance " << i << ": error " << error << "\n" << server->log();
            }
        const ULONGLONG takenAt = GetTickCount64();
        ChildResult busy = control(c.arguments);
        const ULONGLONG after = GetTickCount64() - takenAt;
        EXPECT_EQ(busy.exitCode, static_cast<DWORD>(ZEFR::server::ExitBusy))
            << busy.describe() << "\n"
            << after << " ms after the instances were taken (a silent caller is let go after "
            << ZEFR::server::ControlChannel::StepMilliseconds << " ms)";
        EXPECT_NE(busy.errors.find("busy"), std::string::npos) << busy.describe();
        printf("%s: exit code %lu after %llu ms\n", c.what, busy.exitCode, after);
        silent.clear();
        ChildResult answered = control(c.arguments);
        EXPECT_EQ(answered.exitCode, 0u) << answered.describe() << "\n" << server->log();
    }
}

// A process that took the control pipe's name while no server runs, as
// another user (its pipe's owner says so: a made-up SID, which the
// platform keeps): the control client reads the owner before it writes, so
// the squatter never hears the command, and the caller is told why.
TEST_F(CrashServerTest, ControlClientSendsNoCommandToAPipeOfAnotherOwner) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:S-1-5-21-1111111111-2222222222-3333333333-1002D:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    UniqueLocalMemory descriptorOwner(descriptor);
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
    BoundedPipe squatter(UniqueHandle(CreateNamedPipeW(
        sessionControlPipe().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes)));
    ASSERT_TRUE(squatter) << GetLastError();

    ChildProcess caller(programBesideThisOne(L"zefrCrashServer.exe"),
                        std::vector<std::wstring>{L"--status", L"--session-only"});
    ASSERT_TRUE(caller.started());
    PipeResult connected = squatter.connect(60000, "the control client's connection");
    ASSERT_TRUE(connected.ok()) << connected.describe();
    char heard[2048];
    PipeResult read = squatter.read(heard, sizeof(heard), 60000, "a command");
    EXPECT_FALSE(read.ok()) << "the squatter heard \"" << std::string(heard, read.bytes) << "\"";
    EXPECT_FALSE(read.timedOut()) << "the caller kept the squatter's pipe open";
    ChildResult result = caller.runUntilExit(60000);
    EXPECT_EQ(result.exitCode, static_cast<DWORD>(ZEFR::server::ExitRefused)) << result.describe();
    EXPECT_NE(result.errors.find("owner"), std::string::npos) << result.describe();
}

// The answer stays in the pipe until the caller has read it: a caller that
// reads late (a loaded machine) still gets the whole answer, and the server
// lets the instance go only once the caller has closed its end.
TEST_F(CrashServerTest, ControlAnswerWaitsForACallerThatReadsLate) {
    auto server = startServer();
    DWORD error = 0;
    BoundedPipe pipe = openMessagePipe(sessionMasterPipe() + L"_Control", 5000, error);
    ASSERT_TRUE(pipe) << "error " << error << server->log();
    const char command[] = "status";
    ASSERT_TRUE(pipe.write(command, sizeof(command) - 1, 5000, "the status command").ok());
    // The server has written its whole answer (in message mode a write
    // completes once it is in the pipe) before this end reads anything.
    ASSERT_FALSE(server->waitForLog("control pid=").empty()) << server->log();
    DWORD waiting = 0;
    const ULONGLONG deadline = GetTickCount64() + boundWithinTest(10000);
    while ((!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) &&
           GetTickCount64() < deadline)
        Sleep(10);
    ASSERT_NE(waiting, 0u) << "awaited: the status answer in the pipe\n" << server->log();
    char answer[4096];
    PipeResult read = pipe.read(answer, sizeof(answer), 5000, "the status answer");
    ASSERT_TRUE(read.ok()) << read.describe();
    ASSERT_GE(read.bytes, 4u);
    uint32_t exitCode = 1;
    memcpy(&exitCode, answer, sizeof(exitCode));
    EXPECT_EQ(exitCode, 0u);
    EXPECT_NE(std::string(answer + 4, read.bytes - 4).find("clients=0"), std::string::npos);
}

// A host that hangs (it waits for a server message that does not come) is
// dumped from outside, into its own directory, marked so; it goes on running
// and ends normally once the message comes.
TEST_F(CrashServerTest, HungHostIsDumpedFromOutsideAndGoesOn) {
    auto server = startServer();
    HostRun run;
    std::thread host([&] {
        run = runTestHost({L"--dir", dumps.path(), L"--options", L"0x11", L"--require-server", L"--init", L"app2",
                           L"--callbacks", L"1", L"--wait-messages", L"1"});
    });
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) thread.join();
        }
    } join{host};
    const std::string registered = server->waitForLog("registered pid=");
    ASSERT_FALSE(registered.empty()) << server->log();
    const size_t at = registered.find("pid=") + 4;
    const std::wstring pid = wideText(registered.substr(at, registered.find(' ', at) - at));

    ChildResult dumped = control({L"--dump", pid});
    EXPECT_EQ(dumped.exitCode, 0u) << dumped.describe() << server->log();
    const size_t pathAt = dumped.output.find("path=\"");
    ASSERT_NE(pathAt, std::string::npos) << dumped.describe();
    const std::string path = dumped.output.substr(pathAt + 6, dumped.output.find('"', pathAt + 6) - pathAt - 6);
    EXPECT_EQ(path.rfind(narrowText(dumps.path()) + "\\", 0), 0u) << path;
    EXPECT_FALSE(server->waitForLog("dump-from-outside pid=" + narrowText(pid)).empty()) << server->log();
    minidump::MinidumpFile dump = minidump::readMinidumpFile(wideText(path));
    EXPECT_FALSE(dump.exception.has_value());
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(dump.threadIds->validity, ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS | ZEFR_THREAD_IDS_TAKEN_FROM_OUTSIDE);
    EXPECT_FALSE(dump.threads.empty());

    // Still running: it takes the message it waited for and ends normally.
    EXPECT_TRUE(server->command("send " + narrowText(pid) + " " + narrowText(Payload)));
    host.join();
    const HostLine* waited = run.first("messages-waited");
    ASSERT_NE(waited, nullptr) << run.describe();
    EXPECT_EQ((*waited)["count"], "1") << run.describe();
    EXPECT_NE(run.first("exit"), nullptr) << run.describe();
    // The stdin form answers the same way.
    EXPECT_FALSE(server->waitForLog("client-ended pid=" + narrowText(pid)).empty()) << server->log();
    EXPECT_TRUE(server->command("dump " + narrowText(pid)));
    EXPECT_FALSE(server->waitForOutput("no registered client with process id " + narrowText(pid)).empty());
}

}  // namespace
