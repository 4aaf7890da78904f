// Registration refuses a dump directory where the server could never write
// a dump, so that the host writes its dumps itself instead of believing it
// is protected; the try leaves nothing behind.
#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "tests/support/HostRun.h"
#include "tests/support/Text.h"

using namespace zefr_test;

namespace {

// A directory of the build machine where not even root may create anything
// (a read-only pseudo file system under Wine's Z: drive), or empty.
std::wstring readOnlyDirectory() {
    for (const wchar_t* candidate : {L"Z:\\sys\\kernel\\debug", L"Z:\\sys\\kernel\\security", L"Z:\\sys\\class\\pps"}) {
        DWORD attributes = GetFileAttributesW(candidate);
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        std::wstring probe = std::wstring(candidate) + L"\\zefr-probe";
        if (CreateDirectoryW(probe.c_str(), nullptr)) {
            RemoveDirectoryW(probe.c_str());
            continue;
        }
        return candidate;
    }
    return {};
}

TEST_F(CrashServerTest, RefusesDirectoriesWhereNoDumpCanBeWritten) {
    auto server = startServer();
    const std::wstring file = dumps / L"file";
    writeFileBytes(file, {1});
    std::wstring missingDrive = L"?:\\dumps";
    for (wchar_t letter = L'Z'; letter >= L'D' && missingDrive[0] == L'?'; --letter)
        if ((GetLogicalDrives() & (1u << (letter - L'A'))) == 0) missingDrive[0] = letter;
    struct Case {
        std::wstring directory;
        const char* reason;
    };
    const Case cases[] = {
        {file + L"\\app", "reason=dump directory lies below a file"},
        {dumps / L"nul.txt\\app", "reason=dump directory has a device name in it"},
        {dumps / L"COM1", "reason=dump directory has a device name in it"},
        {missingDrive, "reason=no file can be created in the dump directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrowText(c.directory));
        Registration r = registration();
        r.dumpDirectory = c.directory;
        RawClient client;
        std::string why;
        EXPECT_FALSE(client.registerWith(r, why)) << server->log();
        EXPECT_FALSE(server->waitForLog(c.reason, 30000).empty()) << server->log();
    }
    // Nothing but the file the test made.
    EXPECT_EQ(countEntries(dumps.path()), 1);
    // A directory that can be written still registers, and the try leaves
    // no empty directory for pruning to count.
    RawClient client;
    std::string why;
    EXPECT_TRUE(client.registerWith(registration(), why)) << why << server->log();
    EXPECT_EQ(countEntries(dumps.path()), 1);
}

TEST_F(CrashServerTest, HostWithAReadOnlyDirectoryWritesItsDumpsItself) {
    const std::wstring readOnly = readOnlyDirectory();
    if (readOnly.empty()) GTEST_SKIP() << "no read-only directory in this prefix (Z:\\sys is not mounted read-only)";
    auto server = startServer();
    HostRun run =
        runTestHost({L"--dir", readOnly, L"--options", L"0x11", L"--max", L"0", L"--init", L"app2", L"--server-pid"});
    ASSERT_NE(run.first("init"), nullptr) << run.describe();
    EXPECT_EQ((*run.first("init"))["hr"], "0x0") << run.describe();
    const HostLine* serverPid = run.first("server-pid");
    ASSERT_NE(serverPid, nullptr) << run.describe();
    EXPECT_EQ((*serverPid)["pid"], "0") << run.describe() << server->log();
    EXPECT_FALSE(server->waitForLog("reason=no file can be created in the dump directory").empty()) << server->log();
    EXPECT_EQ(server->countLog("registered pid="), 0u) << server->log();
}

}  // namespace
