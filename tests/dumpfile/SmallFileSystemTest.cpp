// Dumps on a small file system that fills up: every dump file left there is
// whole, and the library says a dump was written exactly when it was. The
// test script mounts the file system (a small tmpfs) when it runs as root
// and names it in ZEFR_SMALL_FS, a path of the build machine.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/HostRun.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace zefr_test;
using velmor::lumo::osdep::UniqueHandle;

namespace {

constexpr DWORD AccessViolation = 0xC0000005;
constexpr uint64_t Ample = UINT64_MAX;

class SmallFileSystem : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override {
        root_ = smallFileSystem();
        if (root_.empty())
            GTEST_SKIP() << "ZEFR_SMALL_FS is not set: scripts/test mounts a small tmpfs and names it there when "
                            "it runs as root";
        folder_ =
            root_ + L"\\zefr-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
        dumps_ = folder_ + L"\\dumps";
        ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr)) << narrowText(folder_) << ": " << GetLastError();
        ASSERT_TRUE(CreateDirectoryW(dumps_.c_str(), nullptr)) << GetLastError();
    }
    void TearDown() override {
        if (!folder_.empty()) removeTree(folder_);
    }

    std::wstring root_, folder_, dumps_;
};

// One on-demand dump, then a crash; the host's filter from before runs only
// when the crash dump failed.
TEST_P(SmallFileSystem, EveryDumpLeftIsWholeAndReportedSo) {
    const uint64_t freeBytes = GetParam();
    if (freeBytes != Ample) fillLeaving(folder_ + L"\\filler", freeBytes);
    if (HasFatalFailure()) return;
    HostRun run =
        runTestHost({L"--dir", dumps_, L"--install-previous-filter", L"--previous-filter", L"execute", L"--options",
                     L"0x11", L"--init", L"app2", L"--generate", L"kind=0", L"--crash", L"access-violation"});
    ASSERT_NE(run.first("crashing"), nullptr) << run.describe();
    EXPECT_EQ(run.exitCode, AccessViolation) << run.describe();
    const HostLine* generated = run.first("generate");
    ASSERT_NE(generated, nullptr) << run.describe();
    const std::wstring onDemandPath = wideText((*generated)["path"]);
    const bool crashDumped = run.first("previous-filter") == nullptr;

    // Nothing but whole dumps: no temporary file stays, no cut file is kept.
    std::vector<std::wstring> files = findAllFiles(dumps_);
    expectOnlyWholeDumps(files);
    if (!onDemandPath.empty()) {
        EXPECT_TRUE(fileExists(onDemandPath)) << narrowText(onDemandPath);
    }
    EXPECT_EQ(files.size(), (onDemandPath.empty() ? 0u : 1u) + (crashDumped ? 1u : 0u)) << run.describe();
    if (freeBytes == Ample) {
        EXPECT_FALSE(onDemandPath.empty()) << run.describe();
        EXPECT_TRUE(crashDumped) << run.describe();
    } else if (freeBytes < 100 * 1024) {
        // Far less than any dump.
        EXPECT_TRUE(onDemandPath.empty()) << run.describe();
        EXPECT_FALSE(crashDumped) << run.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(FreeBytes, SmallFileSystem, ::testing::Values(0, 64 * 1024, 400 * 1024, Ample),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                             return info.param == Ample ? std::string("Ample") : std::to_string(info.param);
                         });

}  // namespace
