// Dump files are whole or absent, and records that the host hands in are
// read only through checked copies: in-process mode.
#include <gtest/gtest.h>

#include "DumpFileHostRun.h"

using namespace zefr_test;

namespace {

constexpr DWORD AccessViolation = 0xC0000005;

}  // namespace

// The handler thread's writer stalls while another thread holds the loader
// lock; the library gives up on it after its stall limit (15 s without
// progress) and ends the process (option 0x1000). The file it was writing
// goes with the process.
TEST(StalledWriter, LeavesNoFileWhenTheProcessEnds) {
    TemporaryDirectory dumps;
    HostRun run = runDumpFileHost(dumps.path(), L"0x1001", {L"loader-locked-crash"});
    ASSERT_NE(run.first("crashing"), nullptr) << run.describe();
    EXPECT_EQ(run.exitCode, AccessViolation) << run.describe();
    EXPECT_EQ(run.first("crash-returned"), nullptr) << run.describe();
    std::vector<std::wstring> files = findAllFiles(dumps.path());
    EXPECT_TRUE(files.empty()) << narrowText(files.empty() ? L"" : files[0]) << " of " << files.size();
}

TEST(HostRecords, OutOfRangeFieldsAreClampedOrRefusedInProcess) {
    TemporaryDirectory dumps;
    checkRecordCases(dumps.path(), false);
}
