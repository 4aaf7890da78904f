// A host that a full server refuses says so once on the debugger output,
// however often it tries again, and writes its dumps itself.
#include <gtest/gtest.h>

#include <string>

#include "ServerFixture.h"
#include "tests/interface/DebugOutputCapture.h"
#include "tests/support/RawClient.h"
#include "zefrInterface.h"

using namespace zefr_test;

namespace {

const wchar_t RefusalText[] = L"zefrInterface: the crash server refused the registration";

TEST_F(CrashServerTest, ARefusedHostSaysSoOnceAndWritesItsOwnDumps) {
    // Two places: one for this user, which the raw client takes, one kept
    // for the other users.
    auto server = startServer({L"--max-clients", L"2"});
    RawClient holder;
    std::string why;
    ASSERT_TRUE(holder.registerWith(registration(), why)) << why;

    DebugOutputCapture capture;
    ASSERT_TRUE(capture.installed());
    const std::wstring directory = dumps.path() + L"\\host";
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
    ZEFR_APPLICATION_INFORMATION information = {};
    // Each initialisation tries the session and the global master pipe.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(zefr_initializeApplication2(directory.c_str(), &information, sizeof(information), 0,
                                              ZEFR_OPTION_ON_DEMAND_DUMPS, false, 1),
                  S_OK);
        EXPECT_EQ(zefr_getServerProcessID(), 0u) << "the host is not the server's";
        if (attempt == 0) {
            wchar_t path[MAX_PATH] = L"";
            zefr_generateDumpFile(nullptr, nullptr, path, MAX_PATH);
            EXPECT_NE(path[0], L'\0') << "no dump written";
            EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES)
                << "its own dump: " << testing::PrintToString(path);
        }
        zefr_cleanup();
    }
    size_t said = 0;
    for (const std::wstring& line : capture.lines())
        if (line.find(RefusalText) != std::wstring::npos) ++said;
    EXPECT_EQ(said, 1u) << "six refusals, one line";
    EXPECT_GE(server->countLog("too many registered clients of its user"), 6u) << server->log();
}

}  // namespace
