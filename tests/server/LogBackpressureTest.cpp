// The crash server with a standard error and a standard output that nobody
// reads: once its log and its answers are far more than a pipe holds, it
// still registers clients, acknowledges their messages, writes their dumps
// and resumes them; what it could not write is dropped and counted, and
// comes out, with the count, as soon as somebody reads again. And a client
// refused in a loop, which leaves a bounded log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"
#include "server/RefusalLog.h"
#include "tests/support/HostRun.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"

using namespace ZEFR;
using namespace zefr_test;

namespace {

unsigned long long numberAfter(const std::string& line, const std::string& key) {
    size_t at = line.find(key);
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

constexpr ULONGLONG RegistrationDeadline = 60000;  // one client's registration, retries included
constexpr DWORD MessageBound = 20000;              // one message's acknowledgement
constexpr DWORD ChildBound = 150000;               // a crashing client, its dump included
constexpr ULONGLONG FloodMilliseconds = 120000;
constexpr int FloodClients = 6;
constexpr int FloodMessages = 1500;  // about 1.2 MB of log: many times a pipe, twice what the server queues
constexpr int ListEvery = 8;         // and about 1 MB of answers
constexpr int CrashingClients = 6;

class UnreadServerTest : public CrashServerTest {
protected:
    // The server's standard error and standard output stay unread until the
    // test reads them at the end.
    UnreadServerTest() : server({}, true) {
        // Each message and each line of a list carries 259 characters of
        // three UTF-8 bytes each.
        for (size_t i = 0; i + 1 < PipeTextCharacters; ++i) text[i] = L'\u2603';
        text[PipeTextCharacters - 1] = L'\0';
    }

    // Registers the clients; the first registration also waits for the
    // server to listen.
    void registerClients() {
        Registration r = registration();
        r.applicationName = text;
        for (int i = 0; i < FloodClients; ++i) {
            clients[i] = std::make_unique<RawClient>();
            std::string why;
            bool registered = false;
            // Each attempt has its own bound; the server may still be starting.
            const ULONGLONG deadline = GetTickCount64() + RegistrationDeadline;
            while (!registered && server.running() && GetTickCount64() < deadline) {
                registered = clients[i]->registerWith(r, why);
                if (!registered) Sleep(100);
            }
            ASSERT_TRUE(registered) << "client " << i << " not registered within " << RegistrationDeadline
                                    << " ms: " << why;
        }
    }

    ServerProcess server;
    wchar_t text[PipeTextCharacters];
    std::unique_ptr<RawClient> clients[FloodClients];
};

TEST_F(UnreadServerTest, ServesOnWhileNobodyReadsItsLogOrItsAnswers) {
    ASSERT_TRUE(server.started());
    registerClients();
    if (HasFatalFailure()) return;

    const size_t lineBytes =
        std::string("zefrCrashServer: message pid=" + std::to_string(GetCurrentProcessId()) + " type=2 text=\"")
            .size() +
        3 * (PipeTextCharacters - 1) + 2;
    const ULONGLONG floodEnd = GetTickCount64() + FloodMilliseconds;
    for (int i = 0; i < FloodMessages; ++i) {
        ASSERT_TRUE(clients[i % FloodClients]->sendMessage(HostTextMessage, text, sizeof(text), MessageBound))
            << "message " << i << " of " << FloodMessages << " was not acknowledged within " << MessageBound
            << " ms, after about " << i * lineBytes << " bytes of log: the server waits on its standard error";
        if (i % ListEvery == 0) {
            ASSERT_TRUE(server.command("list")) << "the server took no command";
        }
        ASSERT_LT(GetTickCount64(), floodEnd)
            << "only " << i << " of " << FloodMessages << " messages in " << FloodMilliseconds << " ms";
    }
    const unsigned long long floodMilliseconds = GetTickCount64() - (floodEnd - FloodMilliseconds);
    int sent = FloodMessages;

    // Clients that register now, crash and ask for their dumps: the server
    // suspends each for its dump while the log stays full, and the line a
    // client prints after the dump shows that it ran again.
    std::vector<HostRun> runs(CrashingClients);
    std::vector<std::thread> children;
    std::atomic<int> running{CrashingClients};
    HostRunOptions options;
    options.timeoutMilliseconds = ChildBound;
    for (int i = 0; i < CrashingClients; ++i)
        children.emplace_back([&, i] {
            runs[i] = runProgram(programBesideThisOne(L"zefr_server_test_client.exe"),
                                 {L"crash", dumps.path() + L"\\c" + std::to_wstring(i)}, options);
            --running;
        });
    // More log while they are frozen, paced so as not to slow their dumps.
    bool acknowledged = true;
    for (int i = 0; running > 0 && acknowledged && i < FloodMessages; ++i, ++sent) {
        acknowledged = clients[i % FloodClients]->sendMessage(HostTextMessage, text, sizeof(text), MessageBound);
        Sleep(10);
    }
    for (std::thread& child : children) child.join();
    EXPECT_TRUE(acknowledged) << "a message during the dumps was not acknowledged within " << MessageBound << " ms";

    for (int i = 0; i < CrashingClients; ++i) {
        SCOPED_TRACE("crashing client " + std::to_string(i));
        const HostRun& run = runs[i];
        ASSERT_FALSE(run.timedOut) << "the client did not end within " << ChildBound << " ms\n" << run.describe();
        ASSERT_NE(run.first("registered"), nullptr) << run.describe();
        const HostLine* dumped = run.first("dump");
        ASSERT_NE(dumped, nullptr) << "no dump line: the client was not resumed\n" << run.describe();
        EXPECT_EQ((*dumped)["outcome"], "done") << run.describe();
        EXPECT_EQ(run.exitCode, 0xE0u) << run.describe();
        std::wstring path = wideText((*dumped)["directory"]) + L"\\" + wideText((*dumped)["id"]) + L".dmp";
        minidump::MinidumpFile dump = minidump::readMinidumpFile(path);
        ASSERT_TRUE(dump.exception.has_value()) << narrowText(path);
        EXPECT_EQ(dump.exception->code, 0xC0000005u);
        EXPECT_EQ(dump.exception->threadId, run.first("crashing")->number("thread"));
    }
    EXPECT_EQ(findDumpFiles(dumps.path()).size(), static_cast<size_t>(CrashingClients));

    // Read at last: what waited comes out, with the count of what did not fit,
    // and the server answers and ends as usual.
    server.startReading();
    const std::string dropped = server.waitForLog("log-dropped lines=", 60000);
    ASSERT_FALSE(dropped.empty()) << "no log-dropped line";
    EXPECT_EQ(dropped.rfind("zefrCrashServer: log-dropped lines=", 0), 0u) << dropped;
    EXPECT_GT(numberAfter(dropped, "lines="), 0u) << dropped;
    const std::string outputDropped = server.waitForOutput("output-dropped lines=", 60000);
    ASSERT_FALSE(outputDropped.empty()) << "no output-dropped line";
    EXPECT_GT(numberAfter(outputDropped, "lines="), 0u) << outputDropped;
    server.command("after-the-stall");
    EXPECT_FALSE(server.waitForOutput("unknown command: after-the-stall", 60000).empty());
    server.command("quit");
    EXPECT_EQ(server.waitForExit(60000), 0u) << "the server did not end within 60 s";
    EXPECT_FALSE(server.waitForLog("ended clients=", 60000).empty());

    // Whole lines only, and every message is either in the log or counted.
    const std::string log = server.log();
    unsigned long long messageLines = 0, droppedLines = 0;
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = log.substr(begin, end - begin);
        ASSERT_EQ(line.rfind("zefrCrashServer: ", 0), 0u) << "a broken line: " << line.substr(0, 200);
        if (line.find(" type=2 text=") != std::string::npos) ++messageLines;
        if (line.rfind("zefrCrashServer: log-dropped lines=", 0) == 0) droppedLines += numberAfter(line, "lines=");
    }
    EXPECT_GE(messageLines + droppedLines, static_cast<unsigned long long>(sent));
    EXPECT_LT(messageLines, static_cast<unsigned long long>(sent));
    printf("messages sent %d, logged %llu; log lines dropped %llu; flood %llu ms\n", sent, messageLines, droppedLines,
           floodMilliseconds);
}

// Asked to end while its streams are full and unread, the server gives up on
// them after a bound instead of waiting for a reader.
TEST_F(UnreadServerTest, EndsInTimeWhileNobodyReadsItsLogOrItsAnswers) {
    ASSERT_TRUE(server.started());
    registerClients();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 20; ++i) server.command("list");
    ASSERT_TRUE(clients[0]->sendMessage(HostTextMessage, text, sizeof(text), MessageBound))
        << "no acknowledgement within " << MessageBound << " ms";
    const ULONGLONG asked = GetTickCount64();
    server.command("quit");
    EXPECT_EQ(server.waitForExit(60000), 0u) << "the server did not end within 60 s";
    printf("ended %llu ms after quit\n", GetTickCount64() - asked);
}

// A client refused again and again, as fast as it can: the log holds its
// first refusals in full and the rest as counts, and every refusal is in
// one or the other.
TEST_F(CrashServerTest, RefusalsInALoopLeaveABoundedLog) {
    constexpr ULONGLONG LoopMilliseconds = 5000;
    auto server = startServer();
    const std::vector<uint8_t> request(100, 1);  // a request of the wrong size
    unsigned long long refusals = 0;
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < LoopMilliseconds) {
        DWORD error = 0;
        BoundedPipe pipe = openMessagePipe(sessionMasterPipe(), 2000, error);
        ASSERT_TRUE(pipe) << "error " << error << " after " << refusals << " refusals";
        ASSERT_TRUE(pipe.write(request.data(), static_cast<DWORD>(request.size()), 5000, "a request").ok());
        uint8_t reply[16];
        PipeResult refused = pipe.read(reply, sizeof(reply), 10000, "the refusal");
        ASSERT_FALSE(refused.ok()) << "a reply to a request of 100 bytes";
        ASSERT_FALSE(refused.timedOut()) << refused.describe();
        ++refusals;
    }
    const ULONGLONG loop = GetTickCount64() - start;
    EXPECT_EQ(server->endInput(60000), 0u) << server->log();

    // The lines about this process, and the refusals they account for.
    const std::string log = server->log(), pid = pidText(GetCurrentProcessId());
    size_t full = 0, counts = 0, bytes = 0;
    unsigned long long accounted = 0;
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = log.substr(begin, end - begin);
        if (line.find("refused " + pid) == std::string::npos) continue;
        bytes += line.size() + 1;
        const size_t more = line.find("(and ");
        if (more == std::string::npos) {
            ++full;
            ++accounted;
        } else {
            ++counts;
            accounted += std::strtoull(line.c_str() + more + 5, nullptr, 10);
        }
    }
    printf("%llu refusals in %llu ms; %zu lines of them in full, %zu counts, %zu bytes: %.1f lines a second and "
           "%.0f bytes a minute over the loop\n",
           refusals, loop, full, counts, bytes, (full + counts) * 1000.0 / loop, bytes * 60000.0 / loop);
    ASSERT_GT(refusals, static_cast<unsigned long long>(ZEFR::server::RefusalLog::LinesPerProcess))
        << "too few refusals to show the bound";
    EXPECT_LE(full, ZEFR::server::RefusalLog::LinesPerProcess);
    // One count per interval of the loop, and the rest at the end.
    EXPECT_LE(counts, LoopMilliseconds / ZEFR::server::RefusalLog::IntervalMilliseconds + 2);
    EXPECT_EQ(accounted, refusals) << "refusals neither written nor counted";
}

}  // namespace
