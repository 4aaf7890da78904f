// Aborts of hosts on each runtime beside the crash server: the server writes
// the dump, and the process ends as it would in-process.
#include <gtest/gtest.h>

#include "tests/abort/AbortHost.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

using namespace zefr_test;

namespace {

struct ServerAbortCase {
    const char* name;
    Runtime runtime;
    const wchar_t* action;
    bool hostHandler;
};

void PrintTo(const ServerAbortCase& value, std::ostream* out) { *out << value.name; }

class ServerAbort : public ::testing::TestWithParam<ServerAbortCase> {
protected:
    TemporaryDirectory dumps_;
};

TEST_P(ServerAbort, IsDumpedByTheServer) {
    const ServerAbortCase& c = GetParam();
    ServerProcess server;
    ASSERT_TRUE(server.started());
    ASSERT_FALSE(server.waitForLog("ready pid=").empty()) << server.log();
    std::vector<std::wstring> arguments = {L"--options", L"0x1", L"--require-server"};
    if (c.hostHandler) arguments.push_back(L"--host-handler");
    arguments.push_back(c.action);
    HostRun run = runAbortHost(c.runtime, dumps_.path(), arguments);
    ASSERT_FALSE(run.timedOut) << run.describe();
    ASSERT_NE(run.first("init"), nullptr) << run.describe();
    ASSERT_EQ((*run.first("init"))["hr"], "0x0") << run.describe() << server.log();
    EXPECT_EQ(run.exitCode, kAbortExitCode) << run.describe();
    EXPECT_EQ(run.first("host-sigabrt") != nullptr, c.hostHandler) << run.describe();
    std::vector<std::wstring> dumps = findDumpFiles(dumps_.path());
    expectAbortDump(run, c.runtime, dumps);
    ASSERT_EQ(dumps.size(), 1u);
    minidump::MinidumpFile dump = minidump::readMinidumpFile(dumps[0]);
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_NE(dump.threadIds->validity & ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS, 0u);
}

const ServerAbortCase serverCases[] = {
    {"UcrtAbort", Runtime::Ucrt, L"abort", false},
    {"MsvcrtAbortWithHostHandler", Runtime::Msvcrt, L"abort", true},
    {"MsvcrtUncaughtThrow", Runtime::Msvcrt, L"throw", false},
};

INSTANTIATE_TEST_SUITE_P(Hosts, ServerAbort, ::testing::ValuesIn(serverCases),
                         [](const ::testing::TestParamInfo<ServerAbortCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
