// Aborts of hosts on each runtime beside the crash server: the server writes
// the dump, and the process ends as it would in-process.
#include <gtest/gtest.h>

#include "tests/abort/AbortHost.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

using namespace zefr_test;

namespace {

class ServerAbort : public AbortHostTest {};

TEST_P(ServerAbort, IsDumpedByTheServer) {
    const AbortCase& c = GetParam();
    ServerProcess server;
    ASSERT_TRUE(server.started());
    // The host runs with --require-server, so it must not start before the server has logged that
    // it is ready; the init line's hr is checked for that below.
    ASSERT_FALSE(server.waitForLog("ready pid=").empty()) << server.log();
    HostRun run = runAbortHost(c.runtime, dumps_.path(), c.arguments({L"--require-server"}));
    ASSERT_FALSE(run.timedOut) << run.describe();
    ASSERT_NE(run.first("init"), nullptr) << run.describe();
    ASSERT_EQ((*run.first("init"))["hr"], "0x0") << run.describe() << server.log();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.describe();
    EXPECT_EQ(run.first("host-sigabrt") != nullptr, c.hostHandlerRuns()) << run.describe();
    std::vector<std::wstring> dumps = findDumpFiles(dumps_.path());
    expectAbortDump(run, c.runtime, dumps);
    // Repeated because the ASSERT in expectAbortDump ends only that helper, and dumps[0] needs an
    // entry.
    ASSERT_EQ(dumps.size(), 1u);
    minidump::MinidumpFile dump = minidump::readMinidumpFile(dumps[0]);
    ASSERT_TRUE(dump.threadIds.has_value());
    // This bit shows that the dump came from another process; the checks in expectAbortDump also
    // pass for a dump written in-process.
    EXPECT_NE(dump.threadIds->validity & ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS, 0u);
}

// With 0x1 the runtime ends the abort itself with code 3; the added 0x1000 ends the process with
// the abort's exception code.
const AbortCase serverCases[] = {
    {"UcrtAbort", Runtime::Ucrt, L"abort", false, L"0x1", kAbortExitCode},
    {"MsvcrtAbortWithHostHandler", Runtime::Msvcrt, L"abort", true, L"0x1", kAbortExitCode},
    {"MsvcrtUncaughtThrowEndedAtOnce", Runtime::Msvcrt, L"throw", false, L"0x1001", kFatalAppExit},
};

INSTANTIATE_TEST_SUITE_P(Hosts, ServerAbort, ::testing::ValuesIn(serverCases), abortCaseName);

}  // namespace
