// A server refuses to start on master or control pipe names that another
// process already serves, also where the system lets a second creator make
// a name (FILE_FLAG_FIRST_PIPE_INSTANCE not enforced) and where the other
// owner allows unlimited instances.
#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "server/ControlChannel.h"
#include "server/ListeningPipe.h"
#include "tests/support/Text.h"

using namespace zefr_test;
using velmor::lumo::osdep::UniqueHandle;

namespace {

// What a squatter holds: the session's master or control pipe name, made
// first with unlimited instances, or the server object of that name.
enum class Squat { PipeName, ServerObject, ControlPipeName, ControlServerObject };

bool onControlPipe(Squat kind) { return kind == Squat::ControlPipeName || kind == Squat::ControlServerObject; }

std::wstring squattedName(Squat kind) {
    return onControlPipe(kind) ? ZEFR::server::controlPipeName(sessionMasterPipe()) : sessionMasterPipe();
}

UniqueHandle squat(Squat kind) {
    const std::wstring name = squattedName(kind);
    if (kind == Squat::ServerObject || kind == Squat::ControlServerObject)
        return UniqueHandle(CreateMutexW(nullptr, FALSE, ZEFR::server::ListeningPipe::serverObjectName(name).c_str()));
    return UniqueHandle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
}

class SquatterTest : public CrashServerTest, public ::testing::WithParamInterface<Squat> {};

TEST_P(SquatterTest, ServerRefusesToStartBesideIt) {
    UniqueHandle squatter = squat(GetParam());
    ASSERT_TRUE(squatter) << GetLastError();
    ServerProcess server;
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.waitForExit(60000), 2u) << server.log();
    const std::string refused = server.waitForLog("refused-start reason=another process already owns", 1000);
    EXPECT_NE(refused.find(narrowText(squattedName(GetParam())) + " ("), std::string::npos)
        << "the line names another pipe: " << refused << "\n"
        << server.log();
    EXPECT_EQ(server.countLog("ready pid="), 0u) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Squats, SquatterTest,
                         ::testing::Values(Squat::PipeName, Squat::ServerObject, Squat::ControlPipeName,
                                           Squat::ControlServerObject),
                         [](const ::testing::TestParamInfo<Squat>& info) {
                             switch (info.param) {
                             case Squat::PipeName: return std::string("PipeName");
                             case Squat::ServerObject: return std::string("ServerObject");
                             case Squat::ControlPipeName: return std::string("ControlPipeName");
                             case Squat::ControlServerObject: return std::string("ControlServerObject");
                             }
                             return std::string("Unknown");
                         });

// Once the squatter is gone the names are free again, and a second server
// beside the one that then starts still ends with exit code 2.
TEST_F(CrashServerTest, NamesFreedByASquatterServeOneServerOnly) {
    {
        UniqueHandle squatter = squat(Squat::PipeName);
        ASSERT_TRUE(squatter) << GetLastError();
        ServerProcess refused;
        EXPECT_EQ(refused.waitForExit(60000), 2u) << refused.log();
    }
    auto first = startServer();
    ServerProcess second;
    EXPECT_EQ(second.waitForExit(60000), 2u) << second.log();
    RawClient client;
    std::string why;
    EXPECT_TRUE(client.registerWith(registration(), why)) << why << first->log();
}

}  // namespace
