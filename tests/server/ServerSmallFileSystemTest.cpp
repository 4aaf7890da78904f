// The crash server's dumps on a small file system that fills up: every dump
// file it leaves there is whole, and its client hears that a dump was
// written exactly when it was. The test script mounts the file system (a
// small tmpfs) when it runs as root and names it in ZEFR_SMALL_FS.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"

using namespace zefr_test;

namespace {

constexpr uint64_t Ample = UINT64_MAX;

class ServerSmallFileSystemTest : public CrashServerTest, public ::testing::WithParamInterface<uint64_t> {
protected:
    void SetUp() override {
        const std::wstring root = smallFileSystem();
        if (root.empty())
            GTEST_SKIP() << "ZEFR_SMALL_FS is not set: scripts/test mounts a small tmpfs and names it there when "
                            "it runs as root";
        folder_ = root + L"\\zefr-server-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr)) << narrowText(folder_) << ": " << GetLastError();
    }
    void TearDown() override {
        if (!folder_.empty()) removeTree(folder_);
    }

    std::wstring folder_;
};

// An on-demand dump of this process, with so much room left.
TEST_P(ServerSmallFileSystemTest, EveryDumpLeftIsWholeAndReportedSo) {
    const uint64_t freeBytes = GetParam();
    auto server = startServer();
    Registration registration = this->registration();
    registration.dumpDirectory = folder_ + L"\\dumps";
    ASSERT_TRUE(CreateDirectoryW(registration.dumpDirectory.c_str(), nullptr)) << GetLastError();
    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(registration, why)) << why << server->log();
    if (freeBytes != Ample) fillLeaving(folder_ + L"\\filler", freeBytes);
    if (HasFatalFailure()) return;

    std::wstring directory, dumpId;
    const DumpOutcome outcome = client.requestDump(nullptr, nullptr, directory, dumpId, 60000);
    ASSERT_TRUE(outcome == DumpOutcome::Done || outcome == DumpOutcome::Failed) << describe(outcome) << "\n"
                                                                                << server->log();

    // Nothing but whole dumps: no temporary file stays, no cut file is kept.
    std::vector<std::wstring> files = findAllFiles(registration.dumpDirectory);
    expectOnlyWholeDumps(files);
    if (outcome == DumpOutcome::Done) {
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0], directory + L"\\" + dumpId + L".dmp");
    } else {
        EXPECT_TRUE(files.empty());
        EXPECT_FALSE(server->waitForLog("dump-failed pid=" + std::to_string(GetCurrentProcessId())).empty())
            << server->log();
    }
    if (freeBytes == Ample) {
        EXPECT_EQ(outcome, DumpOutcome::Done) << server->log();
    } else if (freeBytes < 100 * 1024) {
        // Far less than any dump.
        EXPECT_EQ(outcome, DumpOutcome::Failed) << server->log();
    }
}

INSTANTIATE_TEST_SUITE_P(FreeBytes, ServerSmallFileSystemTest, ::testing::Values(0, 64 * 1024, 400 * 1024, Ample),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                             return info.param == Ample ? std::string("Ample") : std::to_string(info.param);
                         });

}  // namespace
