// A host made with ZEFR_OPTION_OUTLIVE_SERVER against real crash servers:
// after its server ends it writes its dumps in-process, and once a server is
// back it registers again and that server writes them; without the option
// the host stays with the server that is gone. The host takes its steps
// from standard input (OutliveServerHost.cpp), so that the test ends and
// starts servers in between.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"
#include "zefrInterface.h"

using namespace ZEFR;
using namespace zefr_test;

namespace {

constexpr DWORD AnswerBound = 60000;
// Server death to in-process writing, and a new server to registration:
// both take milliseconds to a second or two; the bound only catches a hang.
constexpr DWORD SwitchBound = 20000;

// The value of key= in an answer; the last keys (path, dir) run to its end.
std::string field(const std::string& line, const std::string& key) {
    const std::string marker = " " + key + "=";
    size_t at = line.find(marker);
    if (at == std::string::npos) return "<no " + key + ">";
    at += marker.size();
    size_t end = (key == "path" || key == "dir") ? line.size() : line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class OutliveHost {
public:
    OutliveHost()
        : child_(programBesideThisOne(L"zefr_outlive_server_host.exe"), std::vector<std::wstring>(), inputOptions()) {}

    bool started() const { return child_.started(); }
    DWORD processId() const { return child_.processId(); }

    // One step; its answer line, or an empty text when none came in time.
    std::string ask(const std::string& command) {
        const std::string id = "#" + std::to_string(++steps_) + " ";
        if (!child_.writeInput(std::to_string(steps_) + " " + command + "\n")) return "";
        return child_.waitForOutputLine(id, AnswerBound);
    }
    // A step that gives no answer (a crash).
    bool tell(const std::string& command) { return child_.writeInput(std::to_string(++steps_) + " " + command + "\n"); }
    std::string waitForLine(const std::string& text) { return child_.waitForOutputLine(text, AnswerBound); }
    DWORD finish() {
        child_.closeInput();
        if (!child_.waitForExit(AnswerBound)) return STILL_ACTIVE;
        return child_.exitCode();
    }
    std::string output() { return child_.output(); }

private:
    static ChildOptions inputOptions() {
        ChildOptions options;
        options.writableInput = true;
        return options;
    }
    ChildProcess child_;
    int steps_ = 0;
};

class OutliveServerTest : public CrashServerTest {
protected:
    // Starts the host, initialises it with the options and checks that the
    // server registered it.
    std::unique_ptr<OutliveHost> startHost(ServerProcess& server, const char* options) {
        auto host = std::make_unique<OutliveHost>();
        EXPECT_TRUE(host->started());
        std::string init = host->ask("init " + narrowText(dumps.path()) + " " + options);
        EXPECT_EQ(field(init, "hr"), "0x0") << init;
        EXPECT_EQ(field(host->ask("pid"), "value"), std::to_string(server.processId()));
        EXPECT_FALSE(server.waitForLog("registered " + pidText(host->processId())).empty()) << server.log();
        return host;
    }
    void endServer(std::unique_ptr<ServerProcess>& server) {
        server->kill();
        EXPECT_NE(server->waitForExit(), static_cast<DWORD>(STILL_ACTIVE));
        server.reset();
    }
};

std::string awaitPid(OutliveHost& host, const std::string& what) {
    return host.ask("await-pid " + what + " " + std::to_string(SwitchBound));
}

TEST_F(OutliveServerTest, WritesInProcessWhileNoServerRunsAndRegistersWithTheNextOne) {
    auto server = startServer();
    auto host = startHost(*server, "0x4011");
    const ULONGLONG killed = GetTickCount64();
    endServer(server);

    std::string ready = awaitPid(*host, "zero");
    ASSERT_EQ(field(ready, "ok"), "1") << ready;
    std::cout << "[ measure ] server killed to in-process writing: at most " << std::stoull(field(ready, "at")) - killed
              << " ms\n";
    std::string report = host->ask("report");
    const std::string reportId = field(report, "report_id");
    const std::string nextId = field(report, "dump_id");
    ASSERT_EQ(nextId.size(), 36u) << report;
    std::string generated = host->ask("generate");
    const std::string path = field(generated, "path");
    std::cout << "[ measure ] on-demand dump without a server: " << field(generated, "ms") << " ms\n";
    // The in-process writer's place and name: <dir>\<identifier>\<next dump id>.dmp.
    ASSERT_EQ(path, narrowText(dumps.path()) + "\\" + reportId + "\\" + nextId + ".dmp") << generated;
    minidump::MinidumpFile dump = minidump::readMinidumpFile(wideText(path));
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(dump.threadIds->validity, ZEFR_THREAD_IDS_WRITER_THREAD_VALID | ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID);
    EXPECT_NE(field(host->ask("report"), "dump_id"), nextId) << "the id is renewed after each in-process dump";

    const ULONGLONG starting = GetTickCount64();
    auto next = startServer();
    const ULONGLONG listening = GetTickCount64();
    std::string registered = awaitPid(*host, "is=" + std::to_string(next->processId()));
    ASSERT_EQ(field(registered, "ok"), "1") << registered << next->log();
    const ULONGLONG at = std::stoull(field(registered, "at"));
    std::cout << "[ measure ] new server started to registration: " << at - starting
              << " ms (listening to registration " << at - listening << " ms)\n";
    std::string line = next->waitForLog("registered " + pidText(host->processId()));
    EXPECT_NE(line.find("application=\"zefr_outlive_host\""), std::string::npos) << line;
    report = host->ask("report");
    EXPECT_EQ(field(report, "report_id"), reportId) << report;
    EXPECT_EQ(field(report, "dump_id"), "") << "no dump of the new server yet: " << report;

    generated = host->ask("generate");
    const std::string serverPath = field(generated, "path");
    ASSERT_FALSE(serverPath.empty()) << generated << next->log();
    EXPECT_FALSE(next->waitForLog("path=\"" + serverPath + "\"").empty()) << next->log();
    dump = minidump::readMinidumpFile(wideText(serverPath));
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_NE(dump.threadIds->validity & ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS, 0u);
    EXPECT_NE(serverPath.find(field(host->ask("report"), "dump_id")), std::string::npos);

    // And once more when that server ends too.
    endServer(next);
    ready = awaitPid(*host, "zero");
    EXPECT_EQ(field(ready, "ok"), "1") << ready;
    EXPECT_EQ(field(host->ask("report"), "dump_id").size(), 36u);
    EXPECT_EQ(host->finish(), 0u) << host->output();
}

// The watching thread ends with the handler: a server that starts after the
// host's cleanup never hears from it.
TEST_F(OutliveServerTest, CleanupEndsTheWatching) {
    auto server = startServer();
    auto host = startHost(*server, "0x4011");
    endServer(server);
    ASSERT_EQ(field(awaitPid(*host, "zero"), "ok"), "1");
    std::string cleanup = host->ask("cleanup");
    ASSERT_NE(field(cleanup, "ms"), "<no ms>") << host->output();
    std::cout << "[ measure ] cleanup of a handler that outlived its server: " << field(cleanup, "ms") << " ms\n";

    auto next = startServer();
    // Longer than a few registration attempts.
    std::string kept = host->ask("await-pid is=" + std::to_string(next->processId()) + " 4000");
    EXPECT_EQ(field(kept, "ok"), "0") << kept;
    EXPECT_EQ(field(kept, "value"), "0") << kept;
    EXPECT_EQ(next->countLog("registered " + pidText(host->processId())), 0u) << next->log();
    EXPECT_EQ(host->finish(), 0u) << host->output();
}

TEST_F(OutliveServerTest, CrashAfterTheServerEndedIsDumpedInProcess) {
    auto server = startServer();
    auto host = startHost(*server, "0x5001");
    endServer(server);
    ASSERT_EQ(field(awaitPid(*host, "zero"), "ok"), "1");
    const std::string reportId = field(host->ask("report"), "report_id");

    ASSERT_TRUE(host->tell("crash"));
    std::string callback = host->waitForLine("crash dump_id=");
    const std::string dumpId = callback.substr(callback.find('=') + 1);
    ASSERT_EQ(dumpId.size(), 36u) << host->output();
    EXPECT_EQ(host->finish(), 0xC0000005u) << host->output();
    std::vector<std::wstring> files = findDumpFiles(dumps.path());
    ASSERT_EQ(files.size(), 1u) << host->output();
    EXPECT_EQ(narrowText(files[0]), narrowText(dumps.path()) + "\\" + reportId + "\\" + dumpId + ".dmp");
    minidump::MinidumpFile dump = minidump::readMinidumpFile(files[0]);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, 0xC0000005u);
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(dump.threadIds->validity, ZEFR_THREAD_IDS_WRITER_THREAD_VALID | ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID);
}

// Without the option nothing changes: the host keeps the ended server's id,
// its dumps fail, and it never registers with the next server.
TEST_F(OutliveServerTest, WithoutTheOptionTheHostStaysWithTheEndedServer) {
    auto server = startServer();
    const std::string firstPid = std::to_string(server->processId());
    auto host = startHost(*server, "0x11");
    endServer(server);

    std::string generated = host->ask("generate");
    EXPECT_EQ(field(generated, "path"), "") << generated;
    std::cout << "[ measure ] on-demand dump after the server ended, without the option: " << field(generated, "ms")
              << " ms\n";
    auto next = startServer();
    // Longer than a few registration attempts of a host with the option.
    std::string kept = host->ask("await-pid zero 4000");
    EXPECT_EQ(field(kept, "ok"), "0") << kept;
    EXPECT_EQ(field(kept, "value"), firstPid) << kept;
    generated = host->ask("generate");
    EXPECT_EQ(field(generated, "path"), "") << generated;
    std::cout << "[ measure ] on-demand dump with a new server, without the option: " << field(generated, "ms")
              << " ms\n";
    EXPECT_EQ(next->countLog("registered " + pidText(host->processId())), 0u) << next->log();
    EXPECT_TRUE(findDumpFiles(dumps.path()).empty());
    EXPECT_EQ(host->finish(), 0u) << host->output();
}

}  // namespace
