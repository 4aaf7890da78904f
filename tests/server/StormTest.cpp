// The crash server under many dump requests at once: a storm of crashes
// finishes its first dumps early, a crash goes before on-demand dumps that
// queued first, and one process cannot queue more than its share.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/ServerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HostRun.h"
#include "tools/minidump/MinidumpFile.h"

using namespace zefr_test;

namespace {

// The server's log lines that hold the text, in order.
std::vector<std::string> logLines(const std::string& log, const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        if (line.find(text) != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The number after "key=" in a log line; -1 when it has none.
long long logNumber(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::stoll(line.substr(at + key.size() + 2));
}

using SchedulingTest = CrashServerTest;

// Twelve clients crash at the same moment. The first dumps are written while
// most of the others still wait for a writer, and every one is dumped.
TEST_F(SchedulingTest, CrashStormFinishesFirstDumpsWhileOthersQueueAndDumpsAll) {
    auto server = startServer();
    const int count = 12;
    std::vector<HostRun> runs = crashTogether(*server, count);
    for (const HostRun& run : runs) {
        const HostLine* line = run.first("dump");
        EXPECT_TRUE(line != nullptr && (*line)["outcome"] == "done") << run.describe();
    }
    std::vector<std::wstring> files = findDumpFiles(dumps.path());
    ASSERT_EQ(files.size(), static_cast<size_t>(count)) << server->log();
    for (const std::wstring& file : files) EXPECT_TRUE(minidump::readMinidumpFile(file).exception.has_value());

    const std::vector<std::string> written = logLines(server->log(), ": dump pid=");
    ASSERT_EQ(written.size(), static_cast<size_t>(count)) << server->log();
    // When the first dump was done, most requests still waited for a writer.
    EXPECT_GE(logNumber(written.front(), "waiting"), count / 2) << server->log();
    EXPECT_EQ(logNumber(written.back(), "waiting"), 0) << server->log();
}

// Three clients keep asking for on-demand dumps through one writer; a crash
// that comes meanwhile is written next, while their requests still queue.
TEST_F(SchedulingTest, CrashGoesBeforeQueuedOnDemandDumps) {
    auto server = startServer({L"--writers", L"1"});
    std::wstring stopName = L"zefr-storm-loop-" + std::to_wstring(GetCurrentProcessId());
    UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, stopName.c_str()));
    ASSERT_TRUE(stop);
    const int loopers = 3;
    std::vector<std::unique_ptr<ChildProcess>> looping;
    for (int i = 0; i < loopers; ++i)
        looping.push_back(std::make_unique<ChildProcess>(
            programBesideThisOne(L"zefr_scheduling_test_client.exe"),
            std::vector<std::wstring>{L"loop", dumps.path() + L"\\l" + std::to_wstring(i), stopName}));
    for (auto& child : looping) ASSERT_FALSE(child->waitForOutputLine("registered", 60000).empty()) << child->errors();
    // Every looper has had a dump: the queue is full of theirs.
    for (auto& child : looping) EXPECT_FALSE(child->waitForOutputLine("outcome=done", 120000).empty());

    HostRun crash = runProgram(programBesideThisOne(L"zefr_server_test_client.exe"), {L"crash", dumps.path() + L"\\x"});
    SetEvent(stop.get());
    const HostLine* outcome = crash.first("dump");
    ASSERT_NE(outcome, nullptr) << crash.describe();
    EXPECT_EQ((*outcome)["outcome"], "done") << crash.describe() << server->log();

    // From its request to its dump, at most the one dump already being
    // written went first.
    const std::string log = server->log();
    const std::vector<std::string> queued = logLines(log, "dump-queued pid=");
    std::string crashPid;
    for (const std::string& line : queued)
        if (line.find(" crash=yes") != std::string::npos) crashPid = std::to_string(logNumber(line, "pid"));
    ASSERT_FALSE(crashPid.empty()) << log;
    const size_t requested = log.find("dump-queued pid=" + crashPid + " ");
    const size_t dumped = log.find(": dump pid=" + crashPid + " ");
    ASSERT_NE(dumped, std::string::npos) << log;
    ASSERT_LT(requested, dumped) << log;
    const std::vector<std::string> between = logLines(log.substr(requested, dumped - requested), ": dump pid=");
    EXPECT_LE(between.size(), 1u) << log;
    // The loopers' requests still waited.
    const std::string crashLine = logLines(log.substr(dumped), ": dump pid=").front();
    EXPECT_GE(logNumber(crashLine, "waiting"), 1) << log;
    for (auto& child : looping) EXPECT_TRUE(child->waitForExit(120000));
}

// One process sets four dump requests at once: two are taken, the others are
// refused with the dump-failed answer and a log line.
TEST_F(SchedulingTest, OneProcessCannotQueueMoreThanItsShare) {
    auto server = startServer({L"--writers", L"1"});
    HostRun run =
        runProgram(programBesideThisOne(L"zefr_scheduling_test_client.exe"), {L"flood", dumps.path() + L"\\f", L"4"});
    const HostLine* flood = run.first("flood");
    ASSERT_NE(flood, nullptr) << run.describe();
    EXPECT_EQ((*flood)["done"], "2") << run.describe() << server->log();
    EXPECT_EQ((*flood)["failed"], "2") << run.describe() << server->log();
    EXPECT_EQ(server->countLog("reason=too many dump requests of the process at once"), 2u) << server->log();
    EXPECT_EQ(findDumpFiles(dumps.path()).size(), 2u);
}

// A process that goes on after a crash dump is not crashing: its next
// request with an exception waits its turn like an on-demand one.
TEST_F(SchedulingTest, ASecondCrashOfOneProcessNoLongerGoesFirst) {
    auto server = startServer();
    HostRun run =
        runProgram(programBesideThisOne(L"zefr_scheduling_test_client.exe"), {L"claim", dumps.path() + L"\\c", L"2"});
    ASSERT_EQ(run.count("dump"), 2u) << run.describe();
    for (const HostLine* line : run.all("dump")) EXPECT_EQ((*line)["outcome"], "done") << run.describe();
    const std::vector<std::string> queued = logLines(server->log(), "dump-queued pid=");
    ASSERT_EQ(queued.size(), 2u) << server->log();
    EXPECT_NE(queued[0].find(" crash=yes "), std::string::npos) << queued[0];
    EXPECT_NE(queued[1].find(" crash=no "), std::string::npos) << queued[1];
}

}  // namespace
