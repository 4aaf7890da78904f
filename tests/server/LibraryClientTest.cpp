// The library's own crash-server client against the real server: test hosts
// that initialise zefrInterface.dll register by themselves, and their crashes
// and on-demand dumps are written by the server.
#include <gtest/gtest.h>

#include <thread>

#include "ServerFixture.h"
#include "tests/support/HostRun.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"
#include "zefrInterface.h"

using namespace ZEFR;
using namespace zefr_test;

namespace {

// Handlers for all three entry points, ending the process after the dump.
const wchar_t* const AllHandlersAndEnd = L"0x1007";

// The process id from the host's "start" line, as text. When the host printed no such line it is
// "?", which keeps the pointer from being followed and makes the later search of the server's log
// fail with its own message.
std::string hostPid(const HostRun& run) {
    const HostLine* start = run.first("start");
    return start != nullptr ? (*start)["pid"] : std::string("?");
}

// One way for the host to crash, and what the dump must then show: mode is handed to --crash, code
// is compared with the dump's exception code.
struct CrashCase {
    const wchar_t* mode;
    uint32_t code;
    uint32_t assertionType;  // 0: no assertion stream
};

class LibraryCrashTest : public CrashServerTest, public ::testing::WithParamInterface<CrashCase> {};

// Follows one crash through three witnesses: the host's own output, the server's log and the dump
// file. They are tied together by process id, dump id and thread id.
TEST_P(LibraryCrashTest, IsDumpedByTheServer) {
    auto server = startServer();
    const CrashCase& c = GetParam();
    HostRun run = runTestHost({L"--dir", dumps.path(), L"--options", AllHandlersAndEnd, L"--require-server", L"--init",
                               L"app2", L"--callbacks", L"2", L"--crash", c.mode});
    ASSERT_NE(run.first("init"), nullptr) << run.describe();
    ASSERT_EQ((*run.first("init"))["hr"], "0x0") << run.describe() << server->log();
    // The space at the end closes the number: without it "pid=12" would also be found in a line
    // about pid=123.
    const std::string pid = "pid=" + hostPid(run) + " ";
    EXPECT_FALSE(server->waitForLog("registered " + pid).empty()) << server->log();
    std::string dumped = server->waitForLog("dump " + pid);
    ASSERT_FALSE(dumped.empty()) << server->log() << run.describe();
    const HostLine* callback = run.first("crash2");
    ASSERT_NE(callback, nullptr) << run.describe();
    const std::string dumpId = (*callback)["dump_id"];
    // Checked before the search below: with an empty id that search would be for ".dmp" alone and
    // could be met by the name of another dump.
    ASSERT_EQ(dumpId.size(), 36u) << run.describe();
    EXPECT_NE(dumped.find(dumpId + ".dmp"), std::string::npos) << dumped;

    // Exactly one file: a second dump of the same crash, from the host or the server, fails here.
    std::vector<std::wstring> files = findDumpFiles(dumps.path());
    ASSERT_EQ(files.size(), 1u);
    minidump::MinidumpFile dump = minidump::readMinidumpFile(files[0]);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, c.code);
    EXPECT_EQ(dump.exception->threadId, run.first("crashing")->number("thread"));
    ASSERT_TRUE(dump.threadIds.has_value());
    // The out-of-process flag tells a dump written by the server from one the host wrote of
    // itself.
    EXPECT_EQ(dump.threadIds->validity,
              ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS | ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID);
    EXPECT_EQ(dump.threadIds->requestingThreadId, run.first("crashing")->number("thread"));
    if (c.assertionType == 0) {
        EXPECT_FALSE(dump.assertion.has_value());
    } else {
        ASSERT_TRUE(dump.assertion.has_value());
        EXPECT_EQ(dump.assertion->type, c.assertionType);
    }
}

// Names are picked by position, so this array must keep the order and length of crashCases; a case
// added there needs a name here, or the index runs past the end.
std::string crashCaseName(const ::testing::TestParamInfo<CrashCase>& info) {
    static const char* const names[] = {"AccessViolation", "InvalidParameter", "PureCall"};
    return names[info.index];
}

// The last two share an exception code, so only the assertion type tells them apart in the dump.
const CrashCase crashCases[] = {
    {L"access-violation", 0xC0000005u, 0},
    {L"invalid-parameter", 0xC0000025u, 1},
    {L"purecall", 0xC0000025u, 2},
};

INSTANTIATE_TEST_SUITE_P(Modes, LibraryCrashTest, ::testing::ValuesIn(crashCases), crashCaseName);

TEST_F(CrashServerTest, OnDemandDumpOfALibraryHostGoesToItsPath) {
    auto server = startServer();
    HostRun run = runTestHost({L"--dir", dumps.path(), L"--options", L"0x11", L"--require-server", L"--init", L"app2",
                               L"--generate", L"kind=0", L"--report", L""});
    const HostLine* generated = run.first("generate");
    ASSERT_NE(generated, nullptr) << run.describe();
    const std::string path = (*generated)["path"];
    ASSERT_FALSE(path.empty()) << run.describe() << server->log();
    // The quotes on both sides make the whole path match, not just the start of a longer one.
    EXPECT_FALSE(server->waitForLog("path=\"" + path + "\"").empty()) << server->log();
    minidump::MinidumpFile dump = minidump::readMinidumpFile(wideText(path));
    EXPECT_TRUE(dump.threadIds.has_value());
    const HostLine* report = run.first("report");
    ASSERT_NE(report, nullptr);
    EXPECT_NE(path.find((*report)["dump_id"]), std::string::npos) << run.describe();
    // rfind from position 0 can match only at the very start, so this asks whether the path begins
    // with the reported directory.
    EXPECT_EQ(path.rfind((*report)["dir"], 0), 0u) << run.describe();
}

// The parameter is the level the server is started with.
class LibraryLevelTest : public CrashServerTest, public ::testing::WithParamInterface<int> {};

// The test host sends types without a payload of its own: 7 (from level 4
// on) and 10 (unknown to both sides, sent with a zero payload, refused and
// still acknowledged); the library itself sends type 8 from level 6 on.
TEST_P(LibraryLevelTest, HostMessagesReachTheServer) {
    const int level = GetParam();
    auto server = startServer({L"--level", std::to_wstring(level)});
    HostRun run = runTestHost({L"--dir", dumps.path(), L"--options", L"0x11", L"--info", L"full", L"--require-server",
                               L"--init", L"app2", L"--send-message", L"7", L"--send-message", L"10"});
    const std::string pid = "pid=" + hostPid(run) + " ";
    // The host registers with level 3 whatever the server offers, for example "level=3
    // server-level=6".
    EXPECT_FALSE(server->waitForLog("registered " + pid + "level=3 server-level=" + std::to_string(level)).empty())
        << server->log() << run.describe();
    std::vector<const HostLine*> sent = run.all("send-message");
    ASSERT_EQ(sent.size(), 2u) << run.describe();
    // Both sends report 1, also the type that the server refuses: the result shows the
    // acknowledgement, not acceptance.
    EXPECT_EQ((*sent[0])["result"], "1") << run.describe();
    EXPECT_EQ((*sent[1])["result"], "1") << run.describe();
    // Here the space after the process id is cut off, since the text that follows brings its own:
    // "refused-message pid=42 reason=unknown type 10".
    EXPECT_FALSE(
        server->waitForLog("refused-message " + pid.substr(0, pid.size() - 1) + " reason=unknown type 10").empty())
        << server->log();
    if (level >= 4) {
        EXPECT_FALSE(server->waitForLog("message " + pid + "type=7").empty()) << server->log();
    } else {
        // A missing line cannot be waited for; the refusal of type 10, which the host sent after
        // type 7, has already been seen by now.
        EXPECT_EQ(server->countLog("message " + pid + "type=7"), 0u) << server->log();
    }
    if (level >= 6) {
        EXPECT_FALSE(server->waitForLog("message " + pid + "type=8 application=\"zefr_test_host\"").empty())
            << server->log();
    } else {
        EXPECT_EQ(server->countLog("message " + pid + "type=8"), 0u) << server->log();
    }
}

// Level 3 takes both else branches above; 6 and 7 expect both messages.
INSTANTIATE_TEST_SUITE_P(Levels, LibraryLevelTest, ::testing::Values(3, 6, 7));

TEST_F(CrashServerTest, EightLibraryHostsCrashingAtOnceAreAllDumped) {
    auto server = startServer();
    const int count = 8;
    std::vector<HostRun> runs(count);
    std::vector<std::thread> hosts;
    // Each thread writes only its own element of runs, which has its full size before the first
    // thread starts, so no lock is needed. The index is captured by value because the loop goes on
    // changing it.
    for (int i = 0; i < count; ++i)
        hosts.emplace_back([&, i] {
            // A directory for each host below the common one, which the count of files at the end
            // covers as a whole.
            std::wstring directory = dumps.path() + L"\\h" + std::to_wstring(i);
            CreateDirectoryW(directory.c_str(), nullptr);
            runs[i] = runTestHost({L"--dir", directory, L"--options", AllHandlersAndEnd, L"--require-server", L"--init",
                                   L"app2", L"--callbacks", L"2", L"--crash", L"access-violation"});
        });
    // The results may be read only after every thread has ended.
    for (std::thread& host : hosts) host.join();
    int dumped = 0;
    for (const HostRun& run : runs) {
        // A host without a full dump id is reported with its own output, and the loop goes on to
        // the others.
        const HostLine* callback = run.first("crash2");
        if (callback != nullptr && (*callback)["dump_id"].size() == 36)
            ++dumped;
        else
            ADD_FAILURE() << run.describe();
    }
    EXPECT_EQ(dumped, count) << server->log();
    EXPECT_EQ(findDumpFiles(dumps.path()).size(), static_cast<size_t>(count));
}

}  // namespace
