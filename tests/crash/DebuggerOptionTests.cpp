// The options that depend on an attached debugger, with this test process
// as the host's debugger (it passes every exception back to the host).
#include "HostTest.h"

namespace {

HostRunOptions underDebugger() {
    HostRunOptions options;
    options.underDebugger = true;
    return options;
}

}  // namespace

class UnderDebugger : public HostTest {
protected:
    void SetUp() override {
        HostRun probe = runHost({L"--debugger"}, underDebugger());
        const HostLine* debugger = probe.first("debugger");
        ASSERT_NE(debugger, nullptr) << probe.describe();
        if ((*debugger)["present"] != "1") GTEST_SKIP() << "the host does not see this process as its debugger";
    }
};

struct DebuggerDumpCase {
    const wchar_t* options;
    const char* result;
    size_t dumps;
};

class OnDemandUnderDebugger : public UnderDebugger, public ::testing::WithParamInterface<DebuggerDumpCase> {};

TEST_P(OnDemandUnderDebugger, OptionsDecideDumpAndResult) {
    HostRun run = runHost({L"--options", GetParam().options, L"--init", L"app2", L"--debugger", L"--generate",
                           L"pointers=record"},
                          underDebugger());
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    const HostLine* generate = run.first("generate");
    ASSERT_NE(generate, nullptr) << run.describe();
    EXPECT_EQ((*generate)["result"], GetParam().result);
    EXPECT_EQ(dumpFiles().size(), GetParam().dumps);
    EXPECT_EQ((*generate)["path"].empty(), GetParam().dumps == 0);
}

INSTANTIATE_TEST_SUITE_P(Options, OnDemandUnderDebugger,
                         ::testing::Values(
                             // 0x40: no dump under a debugger.
                             DebuggerDumpCase{L"0x151", "1", 0},
                             // 0x200: result 0 under a debugger.
                             DebuggerDumpCase{L"0x351", "0", 0},
                             DebuggerDumpCase{L"0x311", "0", 1}),
                         [](const ::testing::TestParamInfo<DebuggerDumpCase>& info) {
                             return "options_" + narrowText(info.param.options);
                         });

TEST_F(UnderDebugger, NoTerminationWhileADebuggerIsAttached) {
    // A debugger sees unhandled exceptions before any filter, so the host
    // calls the library's filter itself.
    HostRun run = runHost({L"--options", L"0x3001", L"--init", L"app2", L"--callbacks", L"2", L"--call-filter",
                           L"0xC0000005"},
                          underDebugger());
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    const HostLine* result = run.first("call-filter");
    ASSERT_NE(result, nullptr) << run.describe();
    EXPECT_EQ((*result)["result"], "1");
    EXPECT_EQ(dumpFiles().size(), 1u);
}

TEST_F(UnderDebugger, TerminationWithoutTheDebuggerOptionEvenUnderADebugger) {
    HostRun run = runHost({L"--options", L"0x1001", L"--init", L"app2", L"--callbacks", L"2", L"--call-filter",
                           L"0xC0000005"},
                          underDebugger());
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    EXPECT_EQ(run.first("call-filter"), nullptr);
}
