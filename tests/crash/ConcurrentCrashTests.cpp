// Crashes that meet the library at a bad moment: many threads faulting at
// once, a fault with the process heap's lock held, a fault inside a DLL's
// entry routine. Whatever happens, the process ends, with the crash's code,
// and never leaves a second, cut-off dump beside the first.
#include "tests/support/HostTest.h"

#include <cstdio>
#include <vector>

using namespace zefr_test;

namespace {

// Each run is a case of its own: a run writes one dump, which takes seconds
// under Wine and many times that on a loaded machine, so ten runs in one case
// would not end within the case's time.
constexpr unsigned kRuns = 10;

struct ConcurrentCase {
    unsigned threads;
    const wchar_t* options;
    unsigned run;
};

void PrintTo(const ConcurrentCase& value, std::ostream* out) {
    *out << value.threads << " threads, options " << narrowText(value.options) << ", run " << value.run;
}

std::vector<ConcurrentCase> concurrentCases() {
    const ConcurrentCase settings[] = {{8, L"0x1", 0}, {16, L"0x1", 0}, {16, L"0x1001", 0}};
    std::vector<ConcurrentCase> cases;
    for (const ConcurrentCase& setting : settings) {
        for (unsigned run = 0; run < kRuns; ++run) cases.push_back({setting.threads, setting.options, run});
    }
    return cases;
}

}  // namespace

class ConcurrentCrash : public HostTest, public ::testing::WithParamInterface<ConcurrentCase> {};

TEST_P(ConcurrentCrash, EveryRunLeavesExactlyOneReadableDump) {
    const ConcurrentCase& param = GetParam();
    const std::wstring mode = L"threads-" + std::to_wstring(param.threads);
    HostRun host = runHost({L"--options", param.options, L"--init", L"app2", L"--crash", mode});
    ASSERT_TRUE(host.started) << host.describe();
    EXPECT_EQ(host.exitCode, kAccessViolation) << host.describe();
    std::vector<std::wstring> dumps = dumpFiles();
    ASSERT_EQ(dumps.size(), 1u) << host.describe();
    EXPECT_GT(fileSize(dumps[0]), 0) << "an empty dump file";
    minidump::MinidumpFile dump = readDump(dumps[0]);
    ASSERT_TRUE(dump.exception.has_value()) << host.describe();
    EXPECT_EQ(dump.exception->code, kAccessViolation);
    // The dump names one of the faulting threads, not the starting one.
    const HostLine* crashing = host.first("crashing");
    ASSERT_NE(crashing, nullptr) << host.describe();
    EXPECT_NE(dump.exception->threadId, threadOf(crashing));
    std::printf("concurrent crash: %u threads, options %s, run %u: %s, %llu ms\n", param.threads,
                narrowText(param.options).c_str(), param.run, HasFailure() ? "failed" : "one readable dump",
                static_cast<unsigned long long>(host.milliseconds));
}

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentCrash, ::testing::ValuesIn(concurrentCases()),
                         [](const ::testing::TestParamInfo<ConcurrentCase>& info) {
                             return std::to_string(info.param.threads) + "_threads" +
                                    (std::wstring(info.param.options) == L"0x1" ? "" : "_terminating") + "_run" +
                                    std::to_string(info.param.run);
                         });

// ---- Faults with a system lock held ----

struct LockedCase {
    const char* name;
    const wchar_t* mode;
};

void PrintTo(const LockedCase& value, std::ostream* out) { *out << value.name; }

class CrashWithALockHeld : public HostTest, public ::testing::WithParamInterface<LockedCase> {};

TEST_P(CrashWithALockHeld, ProcessEndsWithinTheBound) {
    // The library gives up on a handler thread that makes no progress (15 s
    // without any); the host must then end, with or without a dump, before
    // the host's bound, which leaves room for a dump on a loaded machine.
    HostRun run = runHost({L"--install-previous-filter", L"--previous-filter", L"continue", L"--options", L"0x1",
                           L"--init", L"app2", L"--crash", GetParam().mode});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    EXPECT_NE(run.first("crashing"), nullptr) << run.describe();
    EXPECT_EQ(run.first("exit"), nullptr) << run.describe();
    // Whatever dump there is, there is at most one.
    EXPECT_LE(dumpFiles().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Locks, CrashWithALockHeld,
                         ::testing::Values(LockedCase{"heap", L"heap-locked"}, LockedCase{"loader", L"dllmain"},
                                           LockedCase{"heap_during_cleanup", L"heap-locked-cleanup"}),
                         [](const ::testing::TestParamInfo<LockedCase>& info) { return std::string(info.param.name); });

// The library waits out its stall limit (15 s without progress) before it
// gives up on the callback: the case takes that long however fast the dump.
TEST_F(CrashWithALockHeld, CrashCallbackThatNeverReturnsEndsTheProcessWithItsDump) {
    HostRun run =
        runHost({L"--install-previous-filter", L"--previous-filter", L"continue", L"--options", L"0x1", L"--init",
                 L"app2", L"--callbacks", L"2", L"--crash-callback", L"hang", L"--crash", L"access-violation"});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    EXPECT_NE(run.first("crash2"), nullptr) << run.describe();
    // The dump was whole when the library gave up on the callback: the crash
    // ends as after a written dump, not through the filter from before.
    EXPECT_EQ(run.first("previous-filter"), nullptr) << run.describe();
    std::vector<std::wstring> dumps = dumpFiles();
    ASSERT_EQ(dumps.size(), 1u) << run.describe();
    minidump::MinidumpFile dump = readDump(dumps[0]);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, kAccessViolation);
}
