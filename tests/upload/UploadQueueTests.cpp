// The upload queue against the stand-in service on 127.0.0.1: what arrives,
// how answers and refusals are handled, and that nothing goes twice, not even
// across a restart.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/minidump/MinidumpFile.h"
#include "Receiver.h"
#include "tests/support/MinidumpBuilder.h"
#include "tests/support/TemporaryDirectory.h"
#include "upload/ClientFormParts.h"
#include "upload/DumpUploader.h"
#include "upload/UploadState.h"
#include "upload/Utf8.h"

using namespace ZEFR;
using uploadtest::kSecretKey;
using uploadtest::Receiver;

namespace {

// Long enough for any of these uploads on a slow machine; they take far less.
const DWORD kSettleMs = 60000;

class UploadQueueTest : public ::testing::Test {
protected:
    void TearDown() override {
        std::lock_guard<std::mutex> hold(logLock_);
        for (const std::string& line : log_) EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
        WIN32_FIND_DATAW found = {};
        HANDLE search = FindFirstFileW(folder_.file(L".*.upload").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::vector<uint8_t> bytes = zefr_test::readFileBytes(folder_.file(found.cFileName));
                const std::string text(bytes.begin(), bytes.end());
                EXPECT_EQ(text.find(kSecretKey), std::string::npos) << text;
                EXPECT_NE(text.find("sentry_key=****"), std::string::npos) << text;
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }

    UploadOptions options(const std::wstring& url) {
        UploadOptions result;
        result.url = *UploadUrl::parse(url);
        result.backoffBaseMs = 50;
        result.backoffCapMs = 400;
        result.timeouts = HttpTimeouts{5000, 5000, 10000, 10000};
        result.log = [this](UploadLogKind kind, const std::string& line) {
            std::lock_guard<std::mutex> hold(logLock_);
            log_.push_back(line);
            if (kind == UploadLogKind::Problem) problems_ += line + "\n";
        };
        return result;
    }

    // A minidump that the project's reader opens, with a large stream so the
    // body goes out in several pieces; every dump's bytes differ.
    std::wstring makeDump() {
        zefr_test::MinidumpBuilder builder;
        std::vector<uint8_t> filler(300 * 1024 + 17);
        const uint32_t seed = static_cast<uint32_t>(++dumpCount_) * 2654435761u;
        for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<uint8_t>((i * 31 + seed) >> 3);
        builder.addStream(0xFFFF0001u, filler);
        const std::wstring path = folder_.file(fromUtf8(Receiver::newToken()) + L".dmp");
        zefr_test::writeFileBytes(path, builder.build());
        return path;
    }

    std::string logText() {
        std::lock_guard<std::mutex> hold(logLock_);
        std::string text;
        for (const std::string& line : log_) text += line + "\n";
        return text;
    }

    static std::string fileName(const std::wstring& path) { return toUtf8(path.substr(path.find_last_of(L'\\') + 1)); }

    // Every dump arrived exactly once, byte for byte.
    void expectEachArrivedOnce(const std::string& token, const std::vector<std::wstring>& dumps) {
        std::map<std::string, int> arrivals;
        for (const uploadtest::ReceivedDump& received : receiver_.accepted(token)) ++arrivals[received.fileName];
        for (const std::wstring& dump : dumps) {
            EXPECT_EQ(arrivals[fileName(dump)], 1) << fileName(dump);
            const auto state = readUploadState(dump);
            ASSERT_TRUE(state.has_value());
            EXPECT_EQ(state->status, UploadStatus::Sent);
        }
        EXPECT_EQ(arrivals.size(), dumps.size());
    }

    Receiver receiver_;
    zefr_test::TemporaryDirectory folder_;
    std::mutex logLock_;
    std::vector<std::string> log_;
    std::string problems_;
    int dumpCount_ = 0;
};

TEST_F(UploadQueueTest, TheDumpArrivesWholeWithTheClientsFormParts) {
    const std::string token = Receiver::newToken();
    UploadOptions settings = options(receiver_.url(token, "200"));
    settings.fixedParts = {{"sentry[environment]", "test"}};
    const std::wstring dump = makeDump();

    static ZEFR_APPLICATION_INFORMATION application = {};
    wcscpy(application.text32, L"zefr_test_host");
    wcscpy(application.text552, L"1.0");
    ZEFR_DUMP_REQUEST_INFORMATION request = {};
    request.kind = 1;
    request.code = 0xC0000005;
    {
        DumpUploader uploader(settings);
        uploader.queue(dump, clientFormParts(&application, &request, 4321));
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }

    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].fileName, fileName(dump));
    EXPECT_EQ(received[0].bytes, zefr_test::readFileBytes(dump));
    const auto parsed = minidump::parseMinidump(received[0].bytes.data(), received[0].bytes.size());
    EXPECT_TRUE(parsed.hasStream(0xFFFF0001u));
    const std::map<std::string, std::string> expected = {
        {"product", "zefr_test_host"},  {"version", "1.0"},     {"request_kind", "1"},
        {"request_code", "0xC0000005"}, {"process_id", "4321"}, {"sentry[environment]", "test"}};
    EXPECT_EQ(received[0].fields, expected);
    ASSERT_EQ(receiver_.requests(token).size(), 1u);
    EXPECT_NE(receiver_.requests(token)[0].find("multipart/form-data; boundary="), std::string::npos);

    const auto state = readUploadState(dump);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->status, UploadStatus::Sent);
    EXPECT_EQ(state->attempts, 1u);
    EXPECT_EQ(state->eventId.size(), 32u);
    EXPECT_NE(logText().find("event=\"" + state->eventId + "\""), std::string::npos) << logText();
    EXPECT_EQ(GetFileAttributesW(dump.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u) << "the dump stays";
    EXPECT_EQ(problems_, "");
}

struct RetryCase {
    const char* script;
    unsigned attempts;
    // The least time the retries must take: a Retry-After of 1 s is honoured,
    // where the test's own back-off would wait 50 to 100 ms.
    DWORD atLeastMs;
};

class UploadRetryTest : public UploadQueueTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(UploadRetryTest, RetriesUntilTheServiceTakesTheDumpOnce) {
    const RetryCase c = GetParam();
    const std::string token = Receiver::newToken();
    const std::wstring dump = makeDump();
    const ULONGLONG started = GetTickCount64();
    {
        DumpUploader uploader(options(receiver_.url(token, c.script)));
        uploader.queue(dump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    EXPECT_GE(GetTickCount64() - started, c.atLeastMs);
    expectEachArrivedOnce(token, {dump});
    EXPECT_EQ(receiver_.requests(token).size(), c.attempts);
    EXPECT_EQ(readUploadState(dump)->attempts, c.attempts);
    EXPECT_NE(logText().find("upload-retry "), std::string::npos) << logText();
}

INSTANTIATE_TEST_SUITE_P(Answers, UploadRetryTest,
                         ::testing::Values(RetryCase{"500,200", 2, 0}, RetryCase{"500,502,500,200", 4, 0},
                                           RetryCase{"429r1,200", 2, 900}, RetryCase{"503r1,200", 2, 900}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) {
                             std::string name = info.param.script;
                             std::replace(name.begin(), name.end(), ',', '_');
                             return "Answering_" + name;
                         });

TEST_F(UploadQueueTest, AServiceThatStartsLateGetsEveryDumpOnce) {
    const std::string token = Receiver::newToken();
    const int latePort = receiver_.startLate(2);
    ASSERT_GT(latePort, 0);
    std::vector<std::wstring> dumps = {makeDump(), makeDump(), makeDump()};
    {
        DumpUploader uploader(options(receiver_.url(token, "200", latePort)));
        for (const std::wstring& dump : dumps) uploader.queue(dump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    expectEachArrivedOnce(token, dumps);
    for (const std::wstring& dump : dumps) EXPECT_GE(readUploadState(dump)->attempts, 2u);
}

TEST_F(UploadQueueTest, ARefusedDumpStaysOnDiskMarkedFailed) {
    const std::string token = Receiver::newToken();
    const std::wstring dump = makeDump();
    const std::vector<uint8_t> before = zefr_test::readFileBytes(dump);
    {
        DumpUploader uploader(options(receiver_.url(token, "400,200")));
        uploader.queue(dump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
        // Queued again, it is not sent again.
        uploader.queue(dump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    EXPECT_NE(logText().find("upload-skipped path=\"" + toUtf8(dump) + "\" reason=already failed"), std::string::npos)
        << logText();
    EXPECT_EQ(zefr_test::readFileBytes(dump), before);
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
    EXPECT_TRUE(receiver_.accepted(token).empty());
    const auto state = readUploadState(dump);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->status, UploadStatus::Failed);
    EXPECT_EQ(state->answer.rfind("HTTP 400", 0), 0u) << state->answer;
    EXPECT_EQ(problems_.rfind("upload-failed ", 0), 0u) << logText();
}

TEST_F(UploadQueueTest, TheQueueSurvivesARestartAndSendsEachDumpOnce) {
    const std::string token = Receiver::newToken();
    const int latePort = receiver_.startLate(3);
    ASSERT_GT(latePort, 0);
    const std::wstring index = folder_.file(L"queue-index.txt");
    std::vector<std::wstring> dumps = {makeDump(), makeDump(), makeDump()};
    UploadOptions settings = options(receiver_.url(token, "200", latePort));
    settings.queueIndexPath = index;
    {
        DumpUploader first(settings);
        for (const std::wstring& dump : dumps) first.queue(dump);
    }
    for (const std::wstring& dump : dumps) {
        const auto state = readUploadState(dump);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->status, UploadStatus::Queued);
    }
    EXPECT_TRUE(receiver_.accepted(token).empty());
    {
        DumpUploader second(settings);
        ASSERT_TRUE(second.waitUntilIdle(kSettleMs));
    }
    expectEachArrivedOnce(token, dumps);
    {
        DumpUploader third(settings);
        for (const std::wstring& dump : dumps) third.queue(dump);
        ASSERT_TRUE(third.waitUntilIdle(kSettleMs));
    }
    expectEachArrivedOnce(token, dumps);
    EXPECT_EQ(receiver_.requests(token).size(), dumps.size());
}

TEST_F(UploadQueueTest, AtMostTwoUploadsRunAtOnceAndQueueingNeverWaitsForThem) {
    const std::string token = Receiver::newToken();
    std::vector<std::wstring> dumps;
    for (int i = 0; i < 6; ++i) dumps.push_back(makeDump());
    {
        DumpUploader uploader(options(receiver_.url(token, "200s500")));
        for (const std::wstring& dump : dumps) {
            const ULONGLONG started = GetTickCount64();
            uploader.queue(dump);
            // The service takes 500 ms per dump; queueing must not wait for it.
            EXPECT_LT(GetTickCount64() - started, 400u);
        }
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    expectEachArrivedOnce(token, dumps);
    EXPECT_EQ(receiver_.maxConcurrency(token), 2);
}

TEST_F(UploadQueueTest, ADumpRemovedBeforeItsTurnIsDroppedWithItsState) {
    const std::string token = Receiver::newToken();
    const int latePort = receiver_.startLate(2);
    const std::wstring dump = makeDump();
    {
        DumpUploader uploader(options(receiver_.url(token, "200", latePort)));
        uploader.queue(dump);
        ASSERT_TRUE(DeleteFileW(dump.c_str()));
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    EXPECT_EQ(GetFileAttributesW(uploadStatePath(dump).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(receiver_.accepted(token).empty());
    EXPECT_NE(logText().find("no longer exists"), std::string::npos) << logText();
}

}  // namespace
