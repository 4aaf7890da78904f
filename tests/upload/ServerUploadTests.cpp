// zefrCrashServer --upload against the stand-in service: each dump the server
// writes is sent with what its client registered, a refused one stays on disk
// marked failed, and a restarted server sends what was left queued, each dump
// exactly once. The key never appears in the server's log. These tests run in
// the crash server tests' own Wine prefix, one server at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "Receiver.h"
#include "tests/support/RawClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/minidump/MinidumpFile.h"
#include "upload/UploadState.h"
#include "upload/Utf8.h"

using namespace ZEFR;
using namespace zefr_test;
using uploadtest::kSecretKey;
using uploadtest::Receiver;

namespace {

// Each test gets its own receiver view and dump folder. The server is a local of the test body, so
// it is gone before dumps_ is destroyed.
class ServerUploadTest : public ::testing::Test {
protected:
    std::unique_ptr<ServerProcess> startServer(const std::wstring& url,
                                               const std::vector<std::wstring>& more = std::vector<std::wstring>()) {
        // The queue file lies in dumps_, so each server that one test starts uses the same one;
        // that is how a restarted server learns what its predecessor left.
        std::vector<std::wstring> arguments = {L"--session-only",
                                               L"--upload",
                                               url,
                                               L"--upload-attribute",
                                               L"sentry[environment]=test",
                                               L"--upload-queue",
                                               dumps_.path() + L"\\upload-queue.txt",
                                               L"--upload-retry-ms",
                                               L"200,1000"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        auto server = std::make_unique<ServerProcess>(arguments);
        EXPECT_TRUE(server->started());
        // Returning only after the ready line means that a client can register at once.
        EXPECT_FALSE(server->waitForLog("ready pid=").empty()) << server->log();
        return server;
    }

    // Ends the server and returns its whole log.
    std::string endServer(std::unique_ptr<ServerProcess>& server) {
        // The log is read after the server has ended, so that its last lines are in it, and before
        // reset() destroys the object that gives it.
        EXPECT_EQ(server->endInput(), 0u) << server->log();
        const std::string log = server->log();
        EXPECT_EQ(log.find(kSecretKey), std::string::npos) << log;
        server.reset();
        return log;
    }

    // Registers with the full application record and a dump request record,
    // as a client of level 6 or more does.
    void registerClient(RawClient& client) {
        // A failed ASSERT leaves only this function, not the test that called it, so the first
        // message to look at is the one from here.
        Registration registration;
        registration.dumpDirectory = dumps_.path() + L"\\app";
        std::string why;
        ASSERT_TRUE(client.registerWith(registration, why)) << why;
        auto information = std::make_unique<ZEFR_APPLICATION_INFORMATION>();
        wcscpy(information->text32, L"zefr_upload_test");
        wcscpy(information->text552, L"2.5.1");
        ASSERT_TRUE(client.sendMessage(ApplicationInfoMessage, information.get(), sizeof(*information)));
        ZEFR_DUMP_REQUEST_INFORMATION request = {};
        request.kind = 1;
        request.code = 0xC0000005;
        ASSERT_TRUE(client.sendMessage(DumpRequestMessage, &request, sizeof(request)));
    }

    // The server's answer fills in both the folder and the dump id, so the path is known only
    // after the request. An outcome other than Done is recorded but does not stop the test.
    std::wstring requestDump(RawClient& client, ServerProcess& server) {
        std::wstring directory, dumpId;
        EXPECT_EQ(client.requestDump(nullptr, nullptr, directory, dumpId), DumpOutcome::Done) << server.log();
        return directory + L"\\" + dumpId + L".dmp";
    }

    static std::string fileName(const std::wstring& path) { return toUtf8(path.substr(path.find_last_of(L'\\') + 1)); }

    Receiver receiver_;
    TemporaryDirectory dumps_;
};

TEST_F(ServerUploadTest, EachDumpIsSentWithTheClientsRecordsAndARefusedOneIsKept) {
    const std::string token = Receiver::newToken();
    // The first request gets 400 and the second 200. The test therefore waits for the first dump's
    // failure before it asks for the second dump; otherwise either one could draw the refusal.
    auto server = startServer(receiver_.url(token, "400,200"));
    RawClient client;
    registerClient(client);

    const std::wstring refused = requestDump(client, *server);
    EXPECT_FALSE(server->waitForLog("upload-failed path=\"" + toUtf8(refused)).empty()) << server->log();
    const std::wstring sent = requestDump(client, *server);
    const std::string sentLine = server->waitForLog("upload-sent path=\"" + toUtf8(sent));
    EXPECT_NE(sentLine.find("sentry_key=****"), std::string::npos) << sentLine;
    endServer(server);

    // The server has ended by now, so neither the state files nor the receiver's folder change
    // while they are read.
    const auto failedState = readUploadState(refused);
    ASSERT_TRUE(failedState.has_value());
    EXPECT_EQ(failedState->status, UploadStatus::Failed);
    // rfind() with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(failedState->answer.rfind("HTTP 400", 0), 0u);
    EXPECT_NO_THROW(minidump::readMinidumpFile(refused)) << "the refused dump stays whole";

    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].fileName, fileName(sent));
    EXPECT_EQ(received[0].bytes, readFileBytes(sent));
    const auto parsed = minidump::parseMinidump(received[0].bytes.data(), received[0].bytes.size());
    EXPECT_TRUE(parsed.threadIds.has_value());
    // The dump id names the event; the client's own record gives the release.
    std::string eventId = fileName(sent).substr(0, 36);
    // The 36 characters of the file name before ".dmp" lose their 4 dashes, which leaves the 32
    // digits that the service gets as the event id.
    eventId.erase(std::remove(eventId.begin(), eventId.end(), '-'), eventId.end());
    // The client runs inside this test process, hence its own process id. The whole map is
    // compared, so a field too many fails as well as one missing.
    const std::map<std::string, std::string> expected = {{"sentry[environment]", "test"},
                                                         {"product", "zefr_upload_test"},
                                                         {"version", "2.5.1"},
                                                         {"request_kind", "1"},
                                                         {"request_code", "0xC0000005"},
                                                         {"process_id", std::to_string(GetCurrentProcessId())},
                                                         {"sentry[event_id]", eventId},
                                                         {"sentry[release]", "zefr_upload_test@2.5.1"}};
    EXPECT_EQ(received[0].fields, expected);
    const auto sentState = readUploadState(sent);
    ASSERT_TRUE(sentState.has_value());
    EXPECT_EQ(sentState->status, UploadStatus::Sent);
    EXPECT_NE(sentLine.find("event=\"" + sentState->eventId + "\""), std::string::npos) << sentLine;
}

// --status counts what is still to be sent: a dump refused for good no
// longer, one that the service answers "try later" still.
TEST_F(ServerUploadTest, StatusCountsTheUploadsStillQueued) {
    auto server = startServer(receiver_.url(Receiver::newToken(), "400,503"));
    RawClient client;
    registerClient(client);
    const std::wstring refused = requestDump(client, *server);
    EXPECT_FALSE(server->waitForLog("upload-failed path=\"" + toUtf8(refused)).empty()) << server->log();
    const std::wstring later = requestDump(client, *server);
    EXPECT_FALSE(server->waitForLog("upload-retry path=\"" + toUtf8(later)).empty()) << server->log();
    // Both log lines have been seen, so both outcomes are settled before the count is asked for: 2
    // handed in, less the 1 refused for good, leaves 1 queued.
    ASSERT_TRUE(server->command("status"));
    const std::string status = server->waitForOutput("uploads-queued=");
    // The space after uploads-queued=1 keeps a count such as 10 from matching.
    EXPECT_NE(status.find(" uploads=on uploads-handed=2 uploads-queued=1 "), std::string::npos) << status;
    endServer(server);
}

TEST_F(ServerUploadTest, ARestartedServerSendsWhatWasLeftQueuedEachDumpOnce) {
    const std::string token = Receiver::newToken();
    // While the first server runs, the service refuses every connection.
    const int deadPort = receiver_.startLate(3600);
    // Port 0 would make url() fall back to the receiver's live port, and the first server would
    // then send the dumps.
    ASSERT_GT(deadPort, 0);
    std::wstring dumps[2];
    {
        auto server = startServer(receiver_.url(token, "200", deadPort));
        RawClient client;
        registerClient(client);
        for (std::wstring& dump : dumps) dump = requestDump(client, *server);
        // A retry line for each dump shows that each was tried, which the check of attempts below
        // relies on.
        for (const std::wstring& dump : dumps)
            EXPECT_FALSE(server->waitForLog("upload-retry path=\"" + toUtf8(dump)).empty()) << server->log();
        endServer(server);
    }
    for (const std::wstring& dump : dumps) {
        const auto state = readUploadState(dump);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->status, UploadStatus::Queued);
        EXPECT_GE(state->attempts, 1u);
    }

    // The next server reaches the service.
    const std::wstring url = receiver_.url(token, "200");
    auto restarted = startServer(url);
    EXPECT_FALSE(restarted->waitForLog("upload-resumed dumps=2").empty()) << restarted->log();
    for (const std::wstring& dump : dumps)
        EXPECT_FALSE(restarted->waitForLog("upload-sent path=\"" + toUtf8(dump), 60000).empty()) << restarted->log();
    endServer(restarted);

    // A third start finds nothing left to send.
    auto third = startServer(url);
    const std::string thirdLog = endServer(third);
    // The third log may hold no upload line of any kind, not even one about dumps resumed.
    EXPECT_EQ(thirdLog.find("upload-"), std::string::npos) << thirdLog;

    std::map<std::string, int> arrivals;
    for (const auto& received : receiver_.accepted(token)) ++arrivals[received.fileName];
    // Checked before the loop, because arrivals[...] adds a name that is missing.
    EXPECT_EQ(arrivals.size(), 2u);
    for (const std::wstring& dump : dumps) {
        EXPECT_EQ(arrivals[fileName(dump)], 1) << fileName(dump);
        EXPECT_EQ(readUploadState(dump)->status, UploadStatus::Sent);
    }
    // The first server's attempts went to the port that refuses connections, so only the two
    // successful uploads reached the receiver.
    EXPECT_EQ(receiver_.requests(token).size(), 2u);
}

struct SlowServiceCase {
    const char* name;
    const char* script;
};

// Takes its helpers from ServerUploadTest and its script from the table below, so the same test
// body runs against each kind of slow service.
class ServerUploadSlowService : public ServerUploadTest, public ::testing::WithParamInterface<SlowServiceCase> {};

// Each attempt ends at its deadline, even when each of the service's bytes
// comes within the time-out of one read, and so does the server.
TEST_P(ServerUploadSlowService, HoldsAnAttemptAndTheServersEndOnlyUntilTheDeadline) {
    const int deadlineMs = 3000;
    auto server = startServer(receiver_.url(Receiver::newToken(), GetParam().script),
                              {L"--upload-timeout-ms", std::to_wstring(deadlineMs)});
    RawClient client;
    registerClient(client);
    const std::wstring dump = requestDump(client, *server);
    // The trickling services take 30 s to answer.
    const std::string retry = server->waitForLog("upload-retry path=\"" + toUtf8(dump), 20000);
    // The 20 s allowed above is less than those 30 s, so an attempt that lasted until a trickling
    // service had finished would fail here.
    ASSERT_FALSE(retry.empty()) << server->log();
    EXPECT_NE(retry.find("timed out"), std::string::npos) << retry;
    const size_t ms = retry.find(" ms=");
    ASSERT_NE(ms, std::string::npos) << retry;
    // The 4 skips " ms=", and stoul stops at the first character that is no digit. The attempt may
    // take 3000 ms plus 1000 ms of leeway.
    EXPECT_LT(std::stoul(retry.substr(ms + 4)), static_cast<unsigned long>(deadlineMs + 1000)) << retry;
    // The next attempt is under way (the back-off is 200 ms).
    Sleep(1000);
    const ULONGLONG started = GetTickCount64();
    endServer(server);
    // The attempt in progress may still use up its 3 s, but the end must not wait for the 30 s
    // answer.
    EXPECT_LT(GetTickCount64() - started, 10000u);
    const auto state = readUploadState(dump);
    ASSERT_TRUE(state.has_value());
    // An attempt cut off by its deadline or by the server's end is no refusal: the dump stays
    // queued for the next server.
    EXPECT_EQ(state->status, UploadStatus::Queued);
}

INSTANTIATE_TEST_SUITE_P(Services, ServerUploadSlowService,
                         ::testing::Values(SlowServiceCase{"NeverAnswers", "hang"},
                                           SlowServiceCase{"TricklesItsHeaders", "200h150"},
                                           SlowServiceCase{"TricklesItsBody", "200b150"}),
                         [](const ::testing::TestParamInfo<SlowServiceCase>& info) { return info.param.name; });

}  // namespace
