// Stack overflows of a C++ host protected through zefr::Protection (options
// 0x1|0x2|0x4|0x10|0x1000), in-process: recursions of 4 KiB and 8 KiB local
// arrays on the main thread and on a thread with a 64 KiB stack, started at
// every phase of their frames against the end of the stack. Each must end
// the process with 0xC00000FD and leave a dump holding the crashing thread
// and its stack.
//
// Where the last frame meets the end of the stack decides how much stack is
// left for whatever handles the overflow: at some phases too little for the
// system's search for handlers and the unhandled-exception filter, and the
// thread was killed while it waited for its dump (a dump without the
// thread), or before the filter ran (the thread died alone, or the main
// thread left the process hung).
#include "tests/stack/OverflowHost.h"

#include "tests/support/HostTest.h"

using namespace zefr_test;

namespace {

class OverflowDeath : public OverflowHostTest, public ::testing::WithParamInterface<Overflow> {};

TEST_P(OverflowDeath, EndsWithItsCodeAndADumpOfTheCrashingThreadsStack) {
    const Overflow& overflow = GetParam();
    HostRun run = runOverflowHost(overflow.runtime, overflow.arguments());
    expectOverflowDumpedWithItsStack(run, overflow.runtime);
}

std::string overflowName(const ::testing::TestParamInfo<Overflow>& info) { return info.param.name(); }

// The C++ main thread with 4 KiB local arrays, on both runtimes.
INSTANTIATE_TEST_SUITE_P(CppMainThread, OverflowDeath, ::testing::ValuesIn([] {
                             std::vector<Overflow> all = overflowsAtEveryPhase(OverflowRuntime::Ucrt, 4, 0);
                             std::vector<Overflow> msvcrt = overflowsAtEveryPhase(OverflowRuntime::Msvcrt, 4, 0);
                             all.insert(all.end(), msvcrt.begin(), msvcrt.end());
                             return all;
                         }()),
                         overflowName);

// 8 KiB local arrays on a thread with a 64 KiB stack and on the main thread.
INSTANTIATE_TEST_SUITE_P(EightKiBFrames, OverflowDeath, ::testing::ValuesIn([] {
                             std::vector<Overflow> all = overflowsAtEveryPhase(OverflowRuntime::Ucrt, 8, 64);
                             std::vector<Overflow> main = overflowsAtEveryPhase(OverflowRuntime::Ucrt, 8, 0);
                             all.insert(all.end(), main.begin(), main.end());
                             return all;
                         }()),
                         overflowName);

// A host that catches its own overflows, here with a vectored handler added
// after initialising (last in the process's list): without the option the
// library takes the overflow first and its handler never runs; with it the
// library leaves the overflow to the host.
class HostOverflowHandler : public OverflowHostTest {};

TEST_F(HostOverflowHandler, LibraryTakesTheOverflowFirstWithoutTheOption) {
    Overflow overflow{OverflowRuntime::Ucrt, 8, 0, 0};
    std::vector<std::wstring> arguments = overflow.arguments();
    arguments.insert(arguments.begin(), L"--host-overflow-handler");
    HostRun run = runOverflowHost(overflow.runtime, arguments);
    EXPECT_EQ(run.first("host-overflow"), nullptr) << "the host's handler ran first: " << run.describe();
    expectOverflowDumpedWithItsStack(run, overflow.runtime);
}

TEST_F(HostOverflowHandler, OptionLeavesTheOverflowToTheHost) {
    Overflow overflow{OverflowRuntime::Ucrt, 8, 0, 0};
    std::vector<std::wstring> arguments = overflow.arguments();
    // 0x1|0x2|0x4|0x10|0x1000 and ZEFR_OPTION_HOST_HANDLES_STACK_OVERFLOW.
    arguments.insert(arguments.begin(), {L"--host-overflow-handler", L"--options", L"0x9017"});
    HostRun run = runOverflowHost(overflow.runtime, arguments);
    EXPECT_NE(run.first("host-overflow"), nullptr) << run.describe();
    EXPECT_EQ(run.exitCode, HostOverflowExitCode) << run.describe();
    EXPECT_TRUE(findDumpFiles(dumps_.path()).empty()) << "the library dumped an overflow the host catches";
}

}  // namespace
