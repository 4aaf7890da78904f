// Crashes that meet the library at a bad moment: many threads faulting at
// once, a fault with the process heap's lock held, a fault inside a DLL's
// entry routine. Whatever happens, the process ends, with the crash's code,
// and never leaves a second, cut-off dump beside the first.
#include "HostTest.h"

#include <set>

namespace {

struct ConcurrentCase {
    unsigned threads;
    const wchar_t* options;
};

void PrintTo(const ConcurrentCase& value, std::ostream* out) {
    *out << value.threads << " threads, options " << narrowText(value.options);
}

constexpr int kRuns = 10;

}  // namespace

class ConcurrentCrash : public HostTest, public ::testing::WithParamInterface<ConcurrentCase> {};

TEST_P(ConcurrentCrash, EveryRunLeavesExactlyOneReadableDump) {
    const ConcurrentCase& param = GetParam();
    const std::wstring mode = L"threads-" + std::to_wstring(param.threads);
    int runsWithOneDump = 0, hangs = 0, wrongCodes = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TemporaryDirectory directory;
        HostRun host = runTestHost(
            {L"--dir", directory.path(), L"--options", param.options, L"--init", L"app2", L"--crash", mode});
        ASSERT_TRUE(host.started) << host.describe();
        if (host.timedOut) ++hangs;
        if (host.exitCode != kAccessViolation) ++wrongCodes;
        EXPECT_FALSE(host.timedOut) << "the host hung\n" << host.describe();
        EXPECT_EQ(host.exitCode, kAccessViolation) << host.describe();
        std::vector<std::wstring> dumps = findDumpFiles(directory.path());
        EXPECT_EQ(dumps.size(), 1u) << host.describe();
        if (dumps.size() != 1) continue;
        EXPECT_GT(fileSize(dumps[0]), 0) << "an empty dump file";
        minidump::MinidumpFile dump = readDump(dumps[0]);
        ASSERT_TRUE(dump.exception.has_value()) << host.describe();
        EXPECT_EQ(dump.exception->code, kAccessViolation);
        // The dump names one of the faulting threads, not the starting one.
        const HostLine* crashing = host.first("crashing");
        ASSERT_NE(crashing, nullptr) << host.describe();
        EXPECT_NE(dump.exception->threadId, threadOf(crashing));
        if (!::testing::Test::HasFailure()) ++runsWithOneDump;
    }
    RecordProperty("runs", kRuns);
    RecordProperty("runs_with_one_dump", runsWithOneDump);
    RecordProperty("hangs", hangs);
    RecordProperty("wrong_exit_codes", wrongCodes);
    std::printf("concurrent crash: %u threads, options %s: %d of %d runs with one readable dump, %d hangs\n",
                param.threads, narrowText(param.options).c_str(), runsWithOneDump, kRuns, hangs);
}

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentCrash,
                         ::testing::Values(ConcurrentCase{8, L"0x1"}, ConcurrentCase{16, L"0x1"},
                                           ConcurrentCase{16, L"0x1001"}),
                         [](const ::testing::TestParamInfo<ConcurrentCase>& info) {
                             return std::to_string(info.param.threads) + "_threads" +
                                    (std::wstring(info.param.options) == L"0x1" ? "" : "_terminating");
                         });

// ---- Faults with a system lock held ----

struct LockedCase {
    const char* name;
    const wchar_t* mode;
};

void PrintTo(const LockedCase& value, std::ostream* out) { *out << value.name; }

class CrashWithALockHeld : public HostTest, public ::testing::WithParamInterface<LockedCase> {};

TEST_P(CrashWithALockHeld, ProcessEndsWithinTheBound) {
    // The library gives up on a handler thread that makes no progress; the
    // host must then end long before this limit, with or without a dump.
    HostRunOptions options;
    options.timeoutMilliseconds = 90000;
    HostRun run = runHost({L"--install-previous-filter", L"--previous-filter", L"continue", L"--options", L"0x1",
                           L"--init", L"app2", L"--crash", GetParam().mode},
                          options);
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

TEST_F(CrashWithALockHeld, CrashCallbackThatNeverReturnsEndsTheProcessWithItsDump) {
    HostRunOptions options;
    options.timeoutMilliseconds = 90000;
    HostRun run =
        runHost({L"--install-previous-filter", L"--previous-filter", L"continue", L"--options", L"0x1", L"--init",
                 L"app2", L"--callbacks", L"2", L"--crash-callback", L"hang", L"--crash", L"access-violation"},
                options);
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
