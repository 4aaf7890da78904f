// The crash server as a program that runs on its own: started without a
// standard input or with NUL it serves until told to stop, and then ends.
#include <gtest/gtest.h>

#include "DetachedServer.h"
#include "ServerFixture.h"
#include "tests/support/ChildProcess.h"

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

}  // namespace
