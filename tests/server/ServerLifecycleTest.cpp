// The crash server as a program that runs on its own: started without a
// standard input or with NUL it serves until told to stop, and then ends;
// callers left on its control pipe in any state do not keep it from ending.
#include <gtest/gtest.h>

#include <cstdio>

#include "DetachedServer.h"
#include "ServerFixture.h"
#include "server/ControlChannel.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CrashService.h"
#include "tests/support/PipeIo.h"

using namespace zefr_test;

namespace {

class NoInputServerTest : public CrashServerTest, public ::testing::WithParamInterface<ServerInput> {};

// A server whose input carries no commands neither ends at its end nor stops
// serving: it still registers a client well after the moment a reader of NUL
// would have seen the end.
TEST_P(NoInputServerTest, KeepsServingUntilStopped) {
    TemporaryDirectory work;
    DetachedServer server(GetParam(), {L"--session-only", L"--log", work / L"kept.log"}, work / L"server.log");
    ASSERT_TRUE(server.started()) << server.startError();
    EXPECT_FALSE(server.waitForLog("ready pid=").empty()) << server.log();
    const char* input = GetParam() == ServerInput::Missing ? "input=none" : "input=device";
    EXPECT_FALSE(server.waitForLog(input).empty()) << server.log();
    Sleep(3000);
    ASSERT_EQ(server.exitCode(), static_cast<DWORD>(STILL_ACTIVE)) << server.log();
    RawClient client;
    std::string why;
    EXPECT_TRUE(client.registerWith(registration(), why)) << why << server.log();
    EXPECT_EQ(server.log().find("ending reason="), std::string::npos) << server.log();
    // Told to stop, it ends the same way as on Ctrl+C.
    ChildResult stop = runChild(programBesideThisOne(L"zefrCrashServer.exe"), {L"--stop"}, 60000);
    EXPECT_EQ(stop.exitCode, 0u) << stop.describe();
    EXPECT_EQ(server.waitForExit(60000), 0u) << server.log();
    EXPECT_NE(server.log().find("ending reason=stop command"), std::string::npos) << server.log();
    // The log file holds the same lines, start to end.
    EXPECT_FALSE(waitForFileLine(work / L"kept.log", "ready pid=", 1000).empty());
    EXPECT_FALSE(waitForFileLine(work / L"kept.log", "ended clients=", 1000).empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, NoInputServerTest, ::testing::Values(ServerInput::Missing, ServerInput::Nul),
                         [](const ::testing::TestParamInfo<ServerInput>& info) {
                             return info.param == ServerInput::Missing ? std::string("Missing") : std::string("Nul");
                         });

enum class Ending { StopCommand, EndOfInput };

class EndingServerTest : public CrashServerTest, public ::testing::WithParamInterface<Ending> {};

// Callers on the control pipe in each of its states when the server is told
// to end: one that sends nothing, one that read the answer to an empty
// message and keeps its end open, one that never reads its answer. Each is
// let go within its step's bound, and the server ends.
TEST_P(EndingServerTest, CallersLeftOnTheControlPipeLetTheServerEnd) {
    auto server = startServer();
    const std::wstring control = sessionMasterPipe() + L"_Control";
    DWORD error = 0;
    BoundedPipe silent = openMessagePipe(control, 5000, error);
    ASSERT_TRUE(silent) << "error " << error;
    BoundedPipe blank = openMessagePipe(control, 5000, error);
    ASSERT_TRUE(blank) << "error " << error;
    ASSERT_TRUE(blank.write("", 0, 5000, "an empty message").ok());
    char answer[1024];
    PipeResult answered = blank.read(answer, sizeof(answer), 15000, "the answer to an empty message");
    EXPECT_TRUE(answered.ok()) << answered.describe() << "\n" << server->log();
    if (answered.ok()) {
        ASSERT_GT(answered.bytes, 4u);
        EXPECT_NE(std::string(answer + 4, answered.bytes - 4).find("no command given"), std::string::npos);
    }
    BoundedPipe unread = openMessagePipe(control, 5000, error);
    ASSERT_TRUE(unread) << "error " << error;
    ASSERT_TRUE(unread.write("status", 6, 5000, "a status command").ok());
    ASSERT_FALSE(server->waitForLog("command=\"status\"").empty()) << server->log();

    const ULONGLONG told = GetTickCount64();
    DWORD exitCode = STILL_ACTIVE;
    if (GetParam() == Ending::StopCommand) {
        ChildResult stop = runChild(programBesideThisOne(L"zefrCrashServer.exe"), {L"--stop"}, 60000);
        EXPECT_EQ(stop.exitCode, 0u) << stop.describe();
        exitCode = server->waitForExit(60000);
    } else {
        exitCode = server->endInput(60000);
    }
    EXPECT_EQ(exitCode, 0u) << "the server did not end within 60 s\n" << server->log();
    printf("the server %s %llu ms after it was told to end (a step's bound is %lu ms)\n",
           exitCode == STILL_ACTIVE ? "still ran (and was ended)" : "ended", GetTickCount64() - told,
           static_cast<unsigned long>(ZEFR::server::ControlChannel::StepMilliseconds));
    for (BoundedPipe* left : {&silent, &blank, &unread}) {
        uint8_t byte = 0;
        PipeResult closed = left->read(&byte, 1, 10000, "the server's close");
        EXPECT_FALSE(closed.ok() || closed.timedOut()) << closed.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, EndingServerTest, ::testing::Values(Ending::StopCommand, Ending::EndOfInput),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return info.param == Ending::StopCommand ? std::string("StopCommand")
                                                                      : std::string("EndOfInput");
                         });

// The service told to stop by the service manager while callers hold its
// control pipe, one of them after an empty message: it stops within the
// bounds of their steps, and is then removed.
TEST_F(CrashServerTest, ServiceStopsWhileCallersHoldItsControlPipe) {
    CrashServiceRemoval removal;
    const std::wstring log = dumps / L"service.log";
    const std::wstring program = programBesideThisOne(L"zefrCrashServer.exe");
    ChildResult installed = runChild(program, {L"--install-service", L"--session-only", L"--log", log}, 120000);
    ASSERT_EQ(installed.exitCode, 0u) << installed.describe();
    ChildResult started = runServiceControl({L"start", L"zefrCrashServer"});
    EXPECT_EQ(started.exitCode, 0u) << started.describe();
    ASSERT_TRUE(waitForCrashServiceState(SERVICE_RUNNING, 60000)) << readSharedFile(log);
    ASSERT_FALSE(waitForFileLine(log, "ready pid=", 30000).empty()) << readSharedFile(log);

    const std::wstring control = sessionMasterPipe() + L"_Control";
    DWORD error = 0;
    BoundedPipe silent = openMessagePipe(control, 5000, error);
    ASSERT_TRUE(silent) << "error " << error;
    BoundedPipe blank = openMessagePipe(control, 5000, error);
    ASSERT_TRUE(blank) << "error " << error;
    ASSERT_TRUE(blank.write("", 0, 5000, "an empty message").ok());
    ASSERT_FALSE(waitForFileLine(log, "command=\"\"", 30000).empty()) << readSharedFile(log);

    const ULONGLONG told = GetTickCount64();
    ChildResult stopped = runServiceControl({L"stop", L"zefrCrashServer"});
    EXPECT_EQ(stopped.exitCode, 0u) << stopped.describe();
    EXPECT_TRUE(waitForCrashServiceState(SERVICE_STOPPED, 60000))
        << "state " << crashServiceState() << " 60 s after the stop\n"
        << readSharedFile(log);
    printf("the service's state %lu %llu ms after sc stop\n", crashServiceState(), GetTickCount64() - told);
    EXPECT_FALSE(waitForFileLine(log, "ended clients=", 10000).empty()) << readSharedFile(log);
    ChildResult removed = runChild(program, {L"--uninstall-service"}, 120000);
    EXPECT_EQ(removed.exitCode, 0u) << removed.describe();
    EXPECT_TRUE(waitForCrashServiceState(0, 30000)) << "state " << crashServiceState();
}

}  // namespace
