// The library's crash path with little stack left, in-process: its filter
// from a frame near the end of the stack, and stack overflows of a thread
// and of the main thread.
#include "tests/stack/StackHostTest.h"

using namespace zefr_test;

namespace {

TEST_F(StackHostTest, InProcessFilterFitsInItsBudget) {
    HostRun run = runStackHost({L"--filter-with-stack-left", std::to_wstring(StackLeftForTheFilter)});
    const HostLine* init = run.first("init");
    ASSERT_NE(init, nullptr) << run.describe();
    ASSERT_EQ((*init)["hr"], "0x0") << run.describe();
    EXPECT_EQ((*init)["server_pid"], "0") << run.describe();
    expectFilterWithinBudget(run);
}

struct OverflowCase {
    const char* name;
    std::vector<std::wstring> arguments;
};

void PrintTo(const OverflowCase& overflow, std::ostream* out) { *out << overflow.name; }

class StackOverflowTest : public StackHostTest, public ::testing::WithParamInterface<OverflowCase> {};

// Frames of 6 KiB: under Wine the filter then has the stack for the dump
// but the system has too little left to unwind to its handler and end the
// process; the thread died alone (the host went on and returned 0), the
// main thread left the process hung. The process must end with the code.
TEST_P(StackOverflowTest, EndsTheProcessWithItsCodeAfterTheDump) {
    HostRun run = runStackHost(GetParam().arguments);
    EXPECT_EQ(run.exitCode, kStackOverflow) << run.describe();
    EXPECT_EQ(run.first("thread-ended"), nullptr) << run.describe();
    expectOneDumpOf(kStackOverflow, run);
}

const OverflowCase overflowCases[] = {
    {"ThreadWithA64KiBStack", {L"--overflow-thread", L"64", L"6"}},
    {"MainThread", {L"--overflow-main", L"6"}},
};

INSTANTIATE_TEST_SUITE_P(Frames, StackOverflowTest, ::testing::ValuesIn(overflowCases),
                         [](const ::testing::TestParamInfo<OverflowCase>& info) { return info.param.name; });

}  // namespace
