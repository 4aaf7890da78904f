// The options that depend on an attached debugger, with this test process
// as the host's debugger (it passes every exception back to the host).
#include "tests/support/HostTest.h"

using namespace zefr_test;

TEST_F(UnderDebugger, NoTerminationWhileADebuggerIsAttached) {
    // A debugger sees unhandled exceptions before any filter, so the host
    // calls the library's filter itself.
    HostRun run =
        runHost({L"--options", L"0x3001", L"--init", L"app2", L"--callbacks", L"2", L"--call-filter", L"0xC0000005"},
                underDebugger());
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    const HostLine* result = run.first("call-filter");
    ASSERT_NE(result, nullptr) << run.describe();
    EXPECT_EQ((*result)["result"], "1");
    EXPECT_EQ(dumpFiles().size(), 1u);
}

TEST_F(UnderDebugger, TerminationWithoutTheDebuggerOptionEvenUnderADebugger) {
    HostRun run =
        runHost({L"--options", L"0x1001", L"--init", L"app2", L"--callbacks", L"2", L"--call-filter", L"0xC0000005"},
                underDebugger());
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    EXPECT_EQ(run.first("call-filter"), nullptr);
}
