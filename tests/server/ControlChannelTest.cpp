// The running server controlled from another process: zefrCrashServer.exe
// --status, --list, --send, --dump and --stop, each with its answer and its
// exit code; a dump of a registered host that hangs, taken from outside.
#include <gtest/gtest.h>

#include <thread>

#include "ServerFixture.h"
#include "server/ServerOptions.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HostRun.h"
#include "tests/support/PipeIo.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"
#include "zefrInterface.h"

using namespace zefr_test;

namespace {

ChildResult control(const std::vector<std::wstring>& arguments) {
    return runChild(programBesideThisOne(L"zefrCrashServer.exe"), arguments, 180000);
}

const wchar_t* const Payload = L"00112233445566778899aabbccddeeff01020304";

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
    // Long enough for the server to have written its answer and handled the
    // completion of that write.
    ASSERT_FALSE(server->waitForLog("control pid=").empty()) << server->log();
    Sleep(1000);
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
