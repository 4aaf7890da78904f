// Aborts of hosts on the Universal CRT and on msvcrt.dll under an in-process
// handler: each leaves one dump, written on the handler thread for the
// aborting thread, and then ends as the options and the host's own SIGABRT
// handler say.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/abort/AbortHost.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"

using namespace zefr_test;

namespace {

class InProcessAbort : public AbortHostTest {};

TEST_P(InProcessAbort, LeavesOneDumpAndEndsAsTheOptionsSay) {
    const AbortCase& c = GetParam();
    HostRun run = runAbortHost(c.runtime, dumps_.path(), c.arguments());
    ASSERT_FALSE(run.timedOut) << run.describe();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.describe();
    ASSERT_NE(run.first("init"), nullptr) << run.describe();
    EXPECT_EQ((*run.first("init"))["hr"], "0x0");
    // Run for each case, whatever the exit code: the options change how the process ends, not what
    // the dump holds.
    expectAbortDump(run, c.runtime, findDumpFiles(dumps_.path()));

    const HostLine* host = run.first("host-sigabrt");
    if (c.hostHandlerRuns()) {
        ASSERT_NE(host, nullptr) << run.describe();
        // The signal handler runs on the thread that called abort, so both lines must carry the
        // same thread id.
        EXPECT_EQ(host->number("thread"), run.first("dying")->number("thread"));
        std::vector<std::string> events = run.eventNames();
        // Compares positions in the order of printing. A missing crash event yields end(), which
        // is not less than the other position, so the check fails then as well.
        EXPECT_LT(std::find(events.begin(), events.end(), "crash"),
                  std::find(events.begin(), events.end(), "host-sigabrt"))
            << "the host's handler runs after the dump";
    } else {
        // Reached without a host handler, and also with one when 0x1000 is set:
        // UcrtAbortEndedAtOnce installs a handler but must end before it runs.
        EXPECT_EQ(host, nullptr) << run.describe();
    }
}

// 0x1001 is the 0x1 of the other cases plus 0x1000. Those rows expect kFatalAppExit, from which
// hostHandlerRuns concludes that an installed host handler stays silent.
const AbortCase abortCases[] = {
    {"UcrtAbort", Runtime::Ucrt, L"abort", false, L"0x1", kAbortExitCode},
    {"UcrtAbortWithHostHandler", Runtime::Ucrt, L"abort", true, L"0x1", kAbortExitCode},
    {"UcrtAbortEndedAtOnce", Runtime::Ucrt, L"abort", true, L"0x1001", kFatalAppExit},
    {"MsvcrtAbort", Runtime::Msvcrt, L"abort", false, L"0x1", kAbortExitCode},
    {"MsvcrtAbortWithHostHandler", Runtime::Msvcrt, L"abort", true, L"0x1", kAbortExitCode},
    {"MsvcrtUncaughtThrow", Runtime::Msvcrt, L"throw", false, L"0x1", kAbortExitCode},
    {"UcrtUncaughtThrowEndedAtOnce", Runtime::Ucrt, L"throw", true, L"0x1001", kFatalAppExit},
};

INSTANTIATE_TEST_SUITE_P(Hosts, InProcessAbort, ::testing::ValuesIn(abortCases), abortCaseName);

class HostAbortHandler : public ::testing::Test {
protected:
    TemporaryDirectory dumps_;
};

// What a host with a statically linked runtime does: the header's inline
// function puts the exported entry point into the host's own runtime.
TEST_F(HostAbortHandler, ExportedEntryPointInstalledByTheHostDumpsTheAbort) {
    HostRun run =
        runAbortHost(Runtime::Msvcrt, dumps_.path(), {L"--options", L"0x1", L"--install-abort-handler", L"abort"});
    ASSERT_FALSE(run.timedOut) << run.describe();
    EXPECT_EQ(run.exitCode, kAbortExitCode) << run.describe();
    const HostLine* installed = run.first("installed");
    ASSERT_NE(installed, nullptr) << run.describe();
    // The value is the handler that the installation replaced. Zero would be the default action,
    // meaning that the library had put none into this runtime.
    EXPECT_NE(installed->number("replaced"), 0u) << "the library's own msvcrt.dll handler was in place";
    expectAbortDump(run, Runtime::Msvcrt, findDumpFiles(dumps_.path()));
}

class MsvcrtRuntimeError : public ::testing::Test {
protected:
    TemporaryDirectory dumps_;
};

TEST_F(MsvcrtRuntimeError, StrcpySOverflowLeavesADump) {
    if (!msvcrtHasInvalidParameterSetter())
        GTEST_SKIP() << "this msvcrt.dll (Wine's) exports no _set_invalid_parameter_handler: nothing can be installed";
    // The host copies 16 characters and a terminator, 17 bytes, into a buffer of 4, which makes
    // strcpy_s call the invalid-parameter handler. The options add 0x2 to the 0x1 of the abort
    // cases.
    HostRun run = runAbortHost(Runtime::Msvcrt, dumps_.path(), {L"--options", L"0x3", L"strcpy_s"});
    ASSERT_FALSE(run.timedOut) << run.describe();
    // The host returns 0 when strcpy_s comes back, so this exit code also rules that path out.
    EXPECT_EQ(run.exitCode, 0xC0000025u) << run.describe();
    EXPECT_EQ(run.first("returned"), nullptr) << "the overflowing call came back: " << run.describe();
    std::vector<std::wstring> dumps = findDumpFiles(dumps_.path());
    ASSERT_EQ(dumps.size(), 1u) << run.describe();
    minidump::MinidumpFile dump = minidump::readMinidumpFile(dumps[0]);
    // The assertion data sets this dump apart from an abort's, for which expectAbortDump requires
    // that there is none.
    ASSERT_TRUE(dump.assertion.has_value());
    EXPECT_EQ(dump.assertion->type, ZEFR_ASSERTION_INVALID_PARAMETER);
}

}  // namespace
