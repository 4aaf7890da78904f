/*
 * Builds the command lines for the overflow hosts, runs them, and checks the dump they leave. An
 * Overflow supplies both the host's arguments and the test's name. The fixture's dump directory
 * links the two halves: runOverflowHost passes it to the host, and
 * expectOverflowDumpedWithItsStack then searches it, so the run must come first.
 */
#include "tests/stack/OverflowHost.h"

#include "tests/stack/DumpedStack.h"
#include "tests/support/HostTest.h"

namespace zefr_test {

namespace {

// A hang shows within this; a dump takes a few seconds.
constexpr DWORD OverflowHostTimeout = 90000;

// Frames of the recursion that the walk must unwind: far more than the one
// frame that a dump without the thread's stack shows.
constexpr size_t MinimumRecursionFrames = 8;

}  // namespace

std::vector<std::wstring> Overflow::arguments() const {
    std::vector<std::wstring> all = {L"--offset", std::to_wstring(offset)};
    if (threadKib != 0) all.insert(all.end(), {L"--thread", std::to_wstring(threadKib)});
    all.push_back(std::to_wstring(frameKib));
    return all;
}

// Serves as the gtest parameter name, so it stays alphanumeric and includes every field to keep
// cases distinct: {Ucrt, 8, 64, 2730} gives "UcrtThread64KiBFrames8KiBOffset2730".
std::string Overflow::name() const {
    std::string text = runtime == OverflowRuntime::Ucrt ? "Ucrt" : "Msvcrt";
    text += threadKib == 0 ? "MainThread" : "Thread" + std::to_string(threadKib) + "KiB";
    return text + "Frames" + std::to_string(frameKib) + "KiBOffset" + std::to_string(offset);
}

void PrintTo(const Overflow& overflow, std::ostream* out) { *out << overflow.name(); }

std::vector<Overflow> overflowsAtEveryPhase(OverflowRuntime runtime, unsigned frameKib, unsigned threadKib,
                                            unsigned steps) {
    std::vector<Overflow> all;
    // Offsets stay below one frame, since a whole frame would repeat the first phase. With 4 KiB
    // frames and 3 steps they are 0, 1365 and 2730. Zero steps give an empty list.
    for (unsigned step = 0; step < steps; ++step)
        all.push_back({runtime, frameKib, threadKib, step * frameKib * 1024 / steps});
    return all;
}

const wchar_t* overflowHostFile(OverflowRuntime runtime) {
    return runtime == OverflowRuntime::Ucrt ? L"zefr_overflow_host_ucrt.exe" : L"zefr_overflow_host_msvcrt.exe";
}

HostRun OverflowHostTest::runOverflowHost(OverflowRuntime runtime, std::vector<std::wstring> arguments) {
    arguments.insert(arguments.begin(), {L"--dir", dumps_.path()});
    HostRunOptions options;
    // Shorter than the host's own 120-second wait for its thread, so a hung thread shows as a
    // timeout, not as the host's exit code 5.
    options.timeoutMilliseconds = OverflowHostTimeout;
    HostRun run = runProgram(programBesideThisOne(overflowHostFile(runtime)), arguments, options);
    EXPECT_FALSE(run.timedOut) << "the host hung after its overflow: " << run.describe();
    return run;
}

void OverflowHostTest::expectOverflowDumpedWithItsStack(const HostRun& run, OverflowRuntime runtime) {
    const HostLine* init = run.first("init");
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_NE(init, nullptr) << run.describe();
    ASSERT_EQ((*init)["hr"], "0x0") << run.describe();
    EXPECT_EQ(run.exitCode, kStackOverflow) << run.describe();
    // Only runs with a thread can print this line; on the main thread the check passes trivially.
    EXPECT_EQ(run.first("thread-ended"), nullptr) << "the thread died alone and the host went on: " << run.describe();
    const HostLine* crashing = run.first("crashing");
    ASSERT_NE(crashing, nullptr) << run.describe();

    std::vector<std::wstring> files = findDumpFiles(dumps_.path());
    ASSERT_EQ(files.size(), 1u) << run.describe();
    minidump::MinidumpFile dump = minidump::readMinidumpFile(files[0]);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, kStackOverflow);
    EXPECT_EQ(dump.exception->threadId, crashing->number("thread"));
    CrashingStack stack = crashingStack(dump);
    ASSERT_NE(stack.thread, nullptr) << "the thread list lacks the crashing thread " << crashing->number("thread");
    EXPECT_TRUE(stack.coversExceptionStackPointer) << "the crashing thread's stack is not in the dump";
    EXPECT_GE(unwoundFramesIn(stack, narrowText(overflowHostFile(runtime)), "recurseWithLocalArray"),
              MinimumRecursionFrames)
        << describe(stack);
}

}  // namespace zefr_test
