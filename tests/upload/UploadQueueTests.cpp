// The upload queue against the stand-in service on 127.0.0.1: what arrives,
// how answers and refusals are handled, and that nothing goes twice, not even
// across a restart or beside another uploader.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/minidump/MinidumpFile.h"
#include "Receiver.h"
#include "ReportDumps.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MinidumpBuilder.h"
#include "tests/support/TemporaryDirectory.h"
#include "upload/ClientFormParts.h"
#include "upload/DumpUploader.h"
#include "upload/UploadCommandLine.h"
#include "upload/UploadState.h"
#include "upload/Utf8.h"

using namespace ZEFR;
using uploadtest::kSecretKey;
using uploadtest::Receiver;

namespace {

// Names each case of a table by its `name`.
struct CaseName {
    // Called by gtest once per case of a suite, with the case type deduced, so one functor serves
    // every table whose struct has a `name` field. gtest accepts ASCII letters, digits and
    // underscores in such a name and needs it unique within its suite, so a new table row has to
    // keep to that.
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

// Long enough for any of these uploads on a slow machine; they take far less.
const DWORD kSettleMs = 60000;

class UploadQueueTest : public ::testing::Test {
protected:
    // Runs after each test here and in the derived fixtures, so every scenario also proves that
    // the service's key reaches neither the log nor a state file beside a dump. A test that leaves
    // a hand-written state directly in the temporary folder has to let an uploader rewrite it, or
    // the checks below fail.
    void TearDown() override {
        std::lock_guard<std::mutex> hold(logLock_);
        for (const std::string& line : log_) EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
        // The pattern covers states lying directly in the folder and does not descend into
        // subfolders such as `upload-state` or `upload-users`. Finding none is no failure, since
        // some tests leave no state there.
        WIN32_FIND_DATAW found = {};
        HANDLE search = FindFirstFileW(folder_.file(L".*.upload").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::vector<uint8_t> bytes = zefr_test::readFileBytes(folder_.file(found.cFileName));
                const std::string text(bytes.begin(), bytes.end());
                EXPECT_EQ(text.find(kSecretKey), std::string::npos) << text;
                // The key's absence alone would also hold for a state that had lost its URL, so
                // the masked form is required as well.
                EXPECT_NE(text.find("sentry_key=****"), std::string::npos) << text;
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }

    // Builds the settings that the tests start from and then adjust. The URL must parse: the
    // result of `parse` is dereferenced unchecked.
    UploadOptions options(const std::wstring& url) {
        UploadOptions result;
        result.url = *UploadUrl::parse(url);
        // The short back-off lets scripts with several refusals finish well within kSettleMs. Both
        // figures also stay under the 900 ms that the Retry-After cases demand, so a wait of that
        // length shows the service's own pause being kept.
        result.backoffBaseMs = 50;
        result.backoffCapMs = 400;
        // The last figure is the deadline of a whole exchange; the test of a service that never
        // answers shortens that one alone.
        result.timeouts = HttpTimeouts{5000, 5000, 10000, 10000, 10000, 20000};
        // Two uploads can run at once and log while the test reads, hence the lock. Every line
        // goes to log_, and those of kind Problem are added to problems_ too, so a test can ask
        // for a run without any problem and still see the full log when it fails.
        result.log = [this](UploadLogKind kind, const std::string& line) {
            std::lock_guard<std::mutex> hold(logLock_);
            log_.push_back(line);
            if (kind == UploadLogKind::Problem) problems_ += line + "\n";
        };
        return result;
    }

    // A minidump that the project's reader opens, with a large stream so the
    // body goes out in several pieces; every dump's bytes differ. Named
    // <dump id>.dmp, as the crash server names them.
    std::wstring makeDump(const std::wstring& directory = std::wstring(), size_t zeroBytes = 0) {
        zefr_test::MinidumpBuilder builder;
        std::vector<uint8_t> filler(300 * 1024 + 17);
        // The count goes up before it is used, so the first dump has a seed other than zero. The
        // product wraps at 32 bits, which does no harm here.
        const uint32_t seed = static_cast<uint32_t>(++dumpCount_) * 2654435761u;
        // Just the low 11 bits of the seed reach the bytes, and the odd multiplier above gives
        // 2048 successive dumps 2048 different values of them. With a seed divisible by 8 the
        // bytes step by 0, 3, 7, 11 from its start. The pattern repeats every 2048 bytes, so this
        // filler compresses well, which the gzip tests count on.
        for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<uint8_t>((i * 31 + seed) >> 3);
        builder.addStream(0xFFFF0001u, filler);
        // Memory that is mostly zeros, as in a full-memory dump.
        if (zeroBytes > 0) builder.addStream(0xFFFF0002u, std::vector<uint8_t>(zeroBytes, 0));
        std::wstring id = fromUtf8(Receiver::newToken());
        // Each position counts the dashes already put in, so the order must stay ascending. The
        // digits end up in groups of 8, 4, 4, 4 and the rest.
        for (size_t dash : {8, 13, 18, 23}) id.insert(dash, L"-");
        const std::wstring path = (directory.empty() ? folder_.path() : directory) + L"\\" + id + L".dmp";
        zefr_test::writeFileBytes(path, builder.build());
        return path;
    }

    // Undoes the naming in makeDump: cuts the four characters of ".dmp" and takes the dashes out,
    // which gives back the token's digits. The uploader is expected to use these as the event id,
    // so the path must end in a four-character extension.
    static std::string dumpIdDigitsOf(const std::wstring& path) {
        std::string name = fileName(path);
        name.erase(name.size() - 4);
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    }

    // Waits (bounded) until `count` log lines hold the text.
    bool waitForLogCount(const std::string& what, size_t count) {
        const ULONGLONG started = GetTickCount64();
        // logCount takes the lock and lets it go on each round, so the uploader can write its
        // lines while this waits. Sleeping with the lock held would stall the very lines awaited.
        while (logCount(what) < count) {
            if (GetTickCount64() - started > kSettleMs) return false;
            Sleep(20);
        }
        return true;
    }

    // Counts lines, not occurrences: a line that holds the text twice counts once. Callers pass a
    // trailing space, as in "upload-retry ", to match the whole event word.
    size_t logCount(const std::string& what) {
        std::lock_guard<std::mutex> hold(logLock_);
        return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&what](const std::string& line) {
            return line.find(what) != std::string::npos;
        }));
    }

    // Takes the log's lock, which is not recursive, so it must not be called by code that holds
    // it. After `<<` on an assertion it is evaluated just when that assertion fails.
    std::string logText() {
        std::lock_guard<std::mutex> hold(logLock_);
        std::string text;
        for (const std::string& line : log_) text += line + "\n";
        return text;
    }

    // A path without a backslash comes back whole: find_last_of then gives npos, and adding 1 to
    // it wraps to 0.
    static std::string fileName(const std::wstring& path) { return toUtf8(path.substr(path.find_last_of(L'\\') + 1)); }

    // Every dump arrived exactly once, byte for byte.
    void expectEachArrivedOnce(const std::string& token, const std::vector<std::wstring>& dumps) {
        // Counts arrivals by file name over the accepted requests of this token, so refused
        // attempts do not count and other tokens cannot disturb the result.
        std::map<std::string, int> arrivals;
        for (const uploadtest::ReceivedDump& received : receiver_.accepted(token)) ++arrivals[received.fileName];
        for (const std::wstring& dump : dumps) {
            // Looking up a dump that did not arrive inserts it with 0, which fails here against
            // the expected 1.
            EXPECT_EQ(arrivals[fileName(dump)], 1) << fileName(dump);
            const auto state = readUploadState(dump);
            // A fatal assertion in a helper leaves the helper alone; the calling test goes on
            // after it.
            ASSERT_TRUE(state.has_value());
            EXPECT_EQ(state->status, UploadStatus::Sent);
        }
        // Each expected name is in the map by now, arrived or not, so the sizes differ just when
        // something else arrived too: three dumps and one stranger give 4 against 3.
        EXPECT_EQ(arrivals.size(), dumps.size());
    }

    // Tests tell their traffic apart by token: every query names one, and a test with several
    // uploaders or tools can give each its own.
    Receiver receiver_;
    zefr_test::TemporaryDirectory folder_;
    // Guards log_ and problems_ against the uploader's threads.
    std::mutex logLock_;
    std::vector<std::string> log_;
    // Tests read this without the lock, so they do it after the uploader's block has ended and
    // nothing writes to it any more.
    std::string problems_;
    // Seeds the next dump's filler. It starts at 0 in each test, as gtest makes a new fixture
    // object for each.
    int dumpCount_ = 0;
};

// Follows one dump through the whole path. The expected form has three sources: the fixed parts of
// the settings, the client's record handed in with the dump, and what the uploader derives itself,
// namely the event id from the file name and the release from product and version.
TEST_F(UploadQueueTest, TheDumpArrivesWholeWithTheClientsFormParts) {
    const std::string token = Receiver::newToken();
    UploadOptions settings = options(receiver_.url(token, "200"));
    settings.fixedParts = {{"sentry[environment]", "test"}};
    const std::wstring dump = makeDump();

    // Static, so it starts zeroed without taking up stack, and the strings copied in below stay
    // terminated.
    static ZEFR_APPLICATION_INFORMATION application = {};
    wcscpy(application.text32, L"zefr_test_host");
    wcscpy(application.text552, L"1.0");
    ZEFR_DUMP_REQUEST_INFORMATION request = {};
    request.kind = 1;
    request.code = 0xC0000005;
    {
        DumpUploader uploader(settings);
        // The record is turned into form parts here, at the time of queueing, so the uploader
        // needs neither structure afterwards.
        uploader.queue(dump, clientFormParts(&application, &request, 4321));
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }

    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].fileName, fileName(dump));
    EXPECT_EQ(received[0].bytes, zefr_test::readFileBytes(dump));
    // Equal bytes show a faithful transfer; parsing them shows that the test sent something the
    // project's reader takes for a minidump, with its large stream in place.
    const auto parsed = minidump::parseMinidump(received[0].bytes.data(), received[0].bytes.size());
    EXPECT_TRUE(parsed.hasStream(0xFFFF0001u));
    // A Sentry minidump endpoint: the dump id names the event, the client's
    // record its release.
    const std::map<std::string, std::string> expected = {{"product", "zefr_test_host"},
                                                         {"version", "1.0"},
                                                         {"request_kind", "1"},
                                                         {"request_code", "0xC0000005"},
                                                         {"process_id", "4321"},
                                                         {"sentry[environment]", "test"},
                                                         {"sentry[event_id]", dumpIdDigitsOf(dump)},
                                                         {"sentry[release]", "zefr_test_host@1.0"}};
    // Comparing whole maps also catches a field too many, which looking up single names would
    // miss.
    EXPECT_EQ(received[0].fields, expected);
    ASSERT_EQ(receiver_.requests(token).size(), 1u);
    EXPECT_NE(receiver_.requests(token)[0].find("multipart/form-data; boundary="), std::string::npos);

    const auto state = readUploadState(dump);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->status, UploadStatus::Sent);
    EXPECT_EQ(state->attempts, 1u);
    // The state keeps the id that the service is known to use, here the dump id without dashes,
    // and the log line checked next must carry the same one.
    EXPECT_EQ(state->eventId, dumpIdDigitsOf(dump));
    EXPECT_NE(logText().find("event=\"" + state->eventId + "\""), std::string::npos) << logText();
    // For a missing file GetFileAttributesW returns INVALID_FILE_ATTRIBUTES, which has all bits
    // set, the directory bit included. The result is therefore 0 just for an existing file, and
    // one test covers both "exists" and "is no directory".
    EXPECT_EQ(GetFileAttributesW(dump.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u) << "the dump stays";
    EXPECT_EQ(problems_, "");
}

struct RetryCase {
    const char* script;
    // One per answer in the script, since each refusal must cost exactly one request:
    // "500,502,500,200" makes 4.
    unsigned attempts;
    // The least time the retries must take: a Retry-After of 1 s is honoured,
    // where the test's own back-off would wait 50 to 100 ms.
    DWORD atLeastMs;
};

// Combines the queue fixture with a table of answers; each row runs as a test of its own with a
// fresh folder and token.
class UploadRetryTest : public UploadQueueTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(UploadRetryTest, RetriesUntilTheServiceTakesTheDumpOnce) {
    const RetryCase c = GetParam();
    const std::string token = Receiver::newToken();
    const std::wstring dump = makeDump();
    // Taken before the uploader exists, so the measured time covers every wait between the
    // attempts.
    const ULONGLONG started = GetTickCount64();
    {
        DumpUploader uploader(options(receiver_.url(token, c.script)));
        uploader.queue(dump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    // The tick count advances in coarse steps, so the table asks for 900 ms where the service
    // named 1 s. Cases without a Retry-After ask for 0 and always pass here.
    EXPECT_GE(GetTickCount64() - started, c.atLeastMs);
    expectEachArrivedOnce(token, {dump});
    // The service's count and the one in the state file must agree, which shows that each attempt
    // was both made and recorded.
    EXPECT_EQ(receiver_.requests(token).size(), c.attempts);
    EXPECT_EQ(readUploadState(dump)->attempts, c.attempts);
    EXPECT_NE(logText().find("upload-retry "), std::string::npos) << logText();
}

INSTANTIATE_TEST_SUITE_P(Answers, UploadRetryTest,
                         ::testing::Values(RetryCase{"500,200", 2, 0}, RetryCase{"500,502,500,200", 4, 0},
                                           RetryCase{"429r1,200", 2, 900}, RetryCase{"503r1,200", 2, 900}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) {
                             // Commas are not allowed in a gtest name, so "500,200" becomes
                             // "Answering_500_200".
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
        // The port is already known while nothing listens on it yet, so the first attempts fail at
        // the connection, before any answer, and have to be retried just as refusals are.
        DumpUploader uploader(options(receiver_.url(token, "200", latePort)));
        for (const std::wstring& dump : dumps) uploader.queue(dump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    expectEachArrivedOnce(token, dumps);
    // While the endpoint could not be reached, one dump at a time probed it.
    unsigned attempts = 0;
    for (const std::wstring& dump : dumps) attempts += readUploadState(dump)->attempts;
    // Three dumps taken at the first try would make exactly 3 attempts. More than that proves that
    // the service was indeed away at first and that failed connections are counted.
    EXPECT_GT(attempts, dumps.size());
}

TEST_F(UploadQueueTest, QueuedCountIsWhatIsNotSentYet) {
    const std::string token = Receiver::newToken();
    const int latePort = receiver_.startLate(3);
    ASSERT_GT(latePort, 0);
    std::vector<std::wstring> dumps = {makeDump(), makeDump(), makeDump()};
    {
        // The late port keeps the first attempts from succeeding, so the counts below are read
        // while every dump is still unsent.
        DumpUploader uploader(options(receiver_.url(token, "200", latePort)));
        EXPECT_EQ(uploader.queuedCount(), 0u);
        for (const std::wstring& dump : dumps) uploader.queue(dump);
        // Handed in twice, queued once.
        uploader.queue(dumps[0]);
        // Four calls, three dumps: the count goes by dump, not by call.
        EXPECT_EQ(uploader.queuedCount(), 3u);
        // Waiting for a failed attempt first makes the next count meaningful: a dump in its
        // back-off must still count as queued, as must one in progress.
        ASSERT_TRUE(waitForLogCount("upload-retry", 1)) << logText();
        EXPECT_EQ(uploader.queuedCount(), 3u) << logText();
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
        EXPECT_EQ(uploader.queuedCount(), 0u);
    }
    expectEachArrivedOnce(token, dumps);
}

TEST_F(UploadQueueTest, ARefusedDumpStaysOnDiskMarkedFailed) {
    const std::string token = Receiver::newToken();
    const std::wstring dump = makeDump();
    const std::vector<uint8_t> before = zefr_test::readFileBytes(dump);
    {
        // The 200 after the 400 is there to expose a mistake: were the dump sent a second time,
        // the service would take it, and the checks for one request and no accepted dump would
        // fail.
        DumpUploader uploader(options(receiver_.url(token, "400,200")));
        uploader.queue(dump);
        // Idle is reached although the dump was not taken: a refusal such as 400 is final and
        // leaves no work behind.
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
        // Queued again, it is not sent again.
        uploader.queue(dump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    // The second call to queue is answered from the state file, and the log gives the reason, so
    // the dump was not silently forgotten.
    EXPECT_NE(logText().find("upload-skipped path=\"" + toUtf8(dump) + "\" reason=already failed"), std::string::npos)
        << logText();
    EXPECT_EQ(zefr_test::readFileBytes(dump), before);
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
    EXPECT_TRUE(receiver_.accepted(token).empty());
    const auto state = readUploadState(dump);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->status, UploadStatus::Failed);
    // `rfind` with position 0 compares at the start alone, which makes it a prefix test.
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
    // The index is what lets a later uploader find dumps that nobody hands to it. Without it the
    // second uploader below would have nothing to do.
    settings.queueIndexPath = index;
    {
        // Ended while the service is still away, so it cannot have sent anything. Its end must
        // neither wait for the uploads nor mark them failed: the three states have to read Queued
        // afterwards.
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
        // No call to queue here: this one has to find the dumps through the index and their Queued
        // states.
        DumpUploader second(settings);
        ASSERT_TRUE(second.waitUntilIdle(kSettleMs));
    }
    expectEachArrivedOnce(token, dumps);
    {
        // Gets all three dumps once more, but their states say Sent, so the total stays at three
        // requests.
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
        // The service holds each answer for 500 ms, so six dumps at two a time take at least 1.5
        // s. That is long enough for a third simultaneous upload to show.
        DumpUploader uploader(options(receiver_.url(token, "200s500")));
        for (const std::wstring& dump : dumps) {
            // Measured per call, so one call that blocks cannot hide behind five quick ones.
            const ULONGLONG started = GetTickCount64();
            uploader.queue(dump);
            // The service takes 500 ms per dump; queueing must not wait for it.
            EXPECT_LT(GetTickCount64() - started, 400u);
        }
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    expectEachArrivedOnce(token, dumps);
    // Equality checks both sides: more than 2 would break the limit, and 1 would mean that the
    // uploads ran one after another.
    EXPECT_EQ(receiver_.maxConcurrency(token), 2);
}

TEST_F(UploadQueueTest, ADumpRemovedBeforeItsTurnIsDroppedWithItsState) {
    const std::string token = Receiver::newToken();
    const int latePort = receiver_.startLate(2);
    const std::wstring dump = makeDump();
    {
        DumpUploader uploader(options(receiver_.url(token, "200", latePort)));
        uploader.queue(dump);
        // Done while the service is still away, so the dump has not gone yet. The assertion also
        // needs the uploader not to keep the file from being deleted.
        ASSERT_TRUE(DeleteFileW(dump.c_str()));
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    // The state goes with its dump. Left behind, it would describe a file that no longer exists.
    EXPECT_EQ(GetFileAttributesW(uploadStatePath(dump).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(receiver_.accepted(token).empty());
    EXPECT_NE(logText().find("no longer exists"), std::string::npos) << logText();
}

struct CompressionCase {
    const char* name;
    // The path steers the choice of service: with "api/1/minidump/" the uploader takes the URL for
    // a Sentry endpoint, with "upload/" for a generic one.
    const char* servicePath;
    // ServiceDefault leaves the decision to the kind of service; the other values must override it
    // in both directions.
    UploadCompression compression;
    // Whether the dump part is expected to go compressed, and with it whether the upload can
    // succeed under the size limit.
    bool gzip;
};

class UploadCompressionTest : public UploadQueueTest, public ::testing::WithParamInterface<CompressionCase> {};

// The service refuses bodies over 1.5 MB with 413, as Sentry does over 20 MB:
// the 2.3 MB dump fits only compressed.
TEST_P(UploadCompressionTest, TheDumpPartIsCompressedWhereTheServiceTakesIt) {
    const CompressionCase c = GetParam();
    const std::string token = Receiver::newToken();
    UploadOptions settings = options(receiver_.url(token, "200m1500000", 0, c.servicePath));
    settings.compression = c.compression;
    // Two megabytes of zeros on top of the 307217 bytes of filler: too much for the limit when
    // raw, far below it once compressed.
    const std::wstring dump = makeDump(std::wstring(), 2 * 1024 * 1024);
    const uint64_t dumpBytes = zefr_test::readFileBytes(dump).size();
    {
        DumpUploader uploader(settings);
        uploader.queue(dump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    const auto parts = receiver_.requestValues(token, "part");
    const auto bodies = receiver_.requestValues(token, "body");
    ASSERT_EQ(parts.size(), 1u);
    // The service reports the form in which the part came in, so this does not rest on the
    // uploader's own log.
    EXPECT_EQ(parts[0], c.gzip ? "gzip" : "raw");
    const auto state = readUploadState(dump);
    ASSERT_TRUE(state.has_value());
    if (c.gzip) {
        expectEachArrivedOnce(token, {dump});
        EXPECT_EQ(receiver_.accepted(token)[0].bytes, zefr_test::readFileBytes(dump)) << "decompressed byte for byte";
        // Half the dump's size is a generous bound, as zeros and a repeating filler shrink to far
        // less.
        EXPECT_LT(std::stoull(bodies[0]), dumpBytes / 2);
        EXPECT_NE(logText().find(" gzip event="), std::string::npos) << logText();
    } else {
        // A raw body is larger than the dump because the multipart boundaries and fields come on
        // top of it.
        EXPECT_GT(std::stoull(bodies[0]), dumpBytes);
        // A 413 is final like a 400: the same bytes would be refused again, so the dump is marked
        // Failed and not retried.
        EXPECT_EQ(state->status, UploadStatus::Failed);
        EXPECT_NE(state->answer.find("HTTP 413"), std::string::npos) << state->answer;
        EXPECT_NE(state->answer.find("too large for the service"), std::string::npos) << state->answer;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Services, UploadCompressionTest,
    ::testing::Values(CompressionCase{"SentryByDefault", "api/1/minidump/", UploadCompression::ServiceDefault, true},
                      CompressionCase{"SentryAskedForNone", "api/1/minidump/", UploadCompression::None, false},
                      CompressionCase{"GenericByDefault", "upload/", UploadCompression::ServiceDefault, false},
                      CompressionCase{"GenericAskedForGzip", "upload/", UploadCompression::Gzip, true}),
    CaseName());

// A dump that does not deflate (random bytes) goes raw even to a service
// that takes gzip, and the log says why; one that does is compressed.
TEST_F(UploadQueueTest, ADumpIsCompressedOnlyWhenASampleOfItShrinks) {
    const std::string token = Receiver::newToken();
    // Used for its path; the content is replaced below by bytes that are no minidump at all, and
    // the dump must be sent all the same.
    std::wstring randomDump = makeDump();
    {
        std::vector<uint8_t> bytes(600000);
        uint32_t state = 12345;
        // A generator of this kind, which wraps at 32 bits, has weak low bits: the lowest one
        // merely alternates. Taking the top 8 bits gives bytes that deflate cannot shrink.
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
        zefr_test::writeFileBytes(randomDump, bytes);
    }
    const std::wstring dump = makeDump(std::wstring(), 600000);
    {
        DumpUploader uploader(options(receiver_.url(token, "200", 0, "api/1/minidump/")));
        // Waiting for idle between the two dumps fixes the order of arrival. Queued together they
        // could run at once, and parts[0] might then belong to either.
        uploader.queue(randomDump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
        uploader.queue(dump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    const auto parts = receiver_.requestValues(token, "part");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], "raw") << "random bytes do not shrink";
    EXPECT_EQ(parts[1], "gzip");
    // The log must give the measured ratio as the reason, so that a raw upload to a service that
    // takes gzip can be explained.
    EXPECT_NE(logText().find("compression=\"raw: a sample of it deflates to 100%\""), std::string::npos) << logText();
    EXPECT_NE(logText().find(" gzip event="), std::string::npos) << logText();
}

TEST_F(UploadQueueTest, AServiceThatNeverAnswersIsGivenUpAtTheDeadlineAndHoldsNothing) {
    const std::string token = Receiver::newToken();
    UploadOptions settings = options(receiver_.url(token, "hang"));
    // Everything but the deadline is as in options(): a service that accepts the connection and
    // stays silent is given up after 1.5 s, well before the 10 s limits of the single steps.
    settings.timeouts = HttpTimeouts{5000, 5000, 10000, 10000, 10000, 1500};
    std::vector<std::wstring> dumps = {makeDump(), makeDump(), makeDump()};
    ULONGLONG ended = 0;
    {
        DumpUploader uploader(settings);
        for (const std::wstring& dump : dumps) uploader.queue(dump);
        const ULONGLONG started = GetTickCount64();
        while (logCount("upload-retry ") < 2 && GetTickCount64() - started < kSettleMs) Sleep(50);
        // Two lines, as two uploads run at once. With three dumps, the third shows whether a hung
        // upload gives its place free.
        EXPECT_GE(logCount("upload-retry "), 2u) << logText();
        // The clock for the uploader's end starts here, as the last act before its destructor. The
        // check after the block allows 5 s, well above the 1.5 s deadline and well below the 10 s
        // step limits.
        ended = GetTickCount64();
    }
    // The uploads in progress end within their deadline, and so does the end.
    EXPECT_LT(GetTickCount64() - ended, 5000u);
    EXPECT_NE(logText().find("(timed out)"), std::string::npos) << logText();
    // A time-out says nothing against the dump, so it stays Queued for a later start, unlike a
    // refusal.
    for (const std::wstring& dump : dumps) EXPECT_EQ(readUploadState(dump)->status, UploadStatus::Queued);
}

struct PauseCase {
    const char* name;
    // The number in each script is the pause in seconds. At 60 it outlasts the test, so a paused
    // queue cannot resume while the requests are being counted.
    const char* script;
    // False where the limit names a category that is not about dumps or their attachments: the
    // failed request is then retried by itself and the others go on.
    bool pausesEveryDump;
};

class UploadPauseTest : public UploadQueueTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(UploadPauseTest, APauseTheServiceAsksForHoldsTheWholeQueue) {
    const PauseCase c = GetParam();
    const std::string token = Receiver::newToken();
    std::vector<std::wstring> dumps;
    // Far more dumps than the two upload places, so that a pause of the whole queue and a pause of
    // single dumps give clearly different counts.
    for (int i = 0; i < 12; ++i) dumps.push_back(makeDump());
    {
        DumpUploader uploader(options(receiver_.url(token, c.script)));
        for (const std::wstring& dump : dumps) uploader.queue(dump);
        if (c.pausesEveryDump) {
            EXPECT_TRUE(waitForLogCount("upload-paused ", 1)) << logText();
            // Time enough for the other dumps to go, were the pause only the first one's.
            Sleep(700);
        } else {
            // One retry line per dump, twelve in all, shows that each had its own turn in spite of
            // the limit named in the answers.
            EXPECT_TRUE(waitForLogCount("upload-retry ", dumps.size())) << logText();
        }
    }
    // Read after the uploader has ended, so no request can be added between the count and the
    // check.
    const size_t requests = receiver_.requests(token).size();
    if (c.pausesEveryDump) {
        // The two uploads that ran at once, and no other.
        EXPECT_LE(requests, 2u);
    } else {
        // Each of the twelve dumps was tried at least once. Retries may add more, so there is no
        // upper bound.
        EXPECT_GE(requests, dumps.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, UploadPauseTest,
                         ::testing::Values(PauseCase{"Status429RetryAfterSeconds", "429r60", true},
                                           PauseCase{"Status503RetryAfterSeconds", "503r60", true},
                                           PauseCase{"Status429RetryAfterDate", "429d60", true},
                                           PauseCase{"RateLimitsForErrors", "429l60-error", true},
                                           PauseCase{"RateLimitsForAttachments", "500l60-attachment.session", true},
                                           PauseCase{"RateLimitsForAll", "500l60", true},
                                           PauseCase{"RateLimitsOfAnotherCategory", "500l60-transaction", false}),
                         CaseName());

// Each attempt against a service that trickles its answer ends at its
// deadline but leaves an exchange that WinHTTP holds for 30 s; only a few
// such are let be at a time.
TEST_F(UploadQueueTest, FewExchangesOutliveTheirDeadlineAtATime) {
    const std::string token = Receiver::newToken();
    UploadOptions settings = options(receiver_.url(token, "200h150"));
    // A very short deadline, so that the attempts of a single dump pile up quickly.
    settings.timeouts = timeoutsWithin(300);
    {
        DumpUploader uploader(settings);
        uploader.queue(makeDump());
        // With one dump the attempts follow one another, each leaving its exchange behind. The
        // line appears when a fifth attempt is due while four are still held.
        EXPECT_TRUE(waitForLogCount("4 earlier attempts are still held by the service", 1)) << logText();
    }
    // Still four: the fifth attempt is put off rather than sent, which bounds the connections a
    // slow service can tie up.
    EXPECT_EQ(receiver_.requests(token).size(), 4u) << logText();
}

TEST_F(UploadQueueTest, AnEndpointThatCannotBeReachedBacksOffOnceNotOncePerDump) {
    // This port stays silent for the whole test, unlike those of the tests where the service comes
    // up late.
    const int deadPort = receiver_.startLate(3600);
    ASSERT_GT(deadPort, 0);
    UploadOptions settings = options(receiver_.url(Receiver::newToken(), "200", deadPort));
    // Longer than the one second slept below, so that a second round of attempts cannot blur the
    // count.
    settings.backoffBaseMs = 2000;
    settings.backoffCapMs = 8000;
    std::vector<std::wstring> dumps;
    for (int i = 0; i < 12; ++i) dumps.push_back(makeDump());
    {
        DumpUploader uploader(settings);
        for (const std::wstring& dump : dumps) uploader.queue(dump);
        EXPECT_TRUE(waitForLogCount("upload-retry ", 1)) << logText();
        // Time enough for every other dump to try, were the back-off each dump's own.
        Sleep(1000);
    }
    // Two uploads may have been under way when the endpoint turned out to be unreachable. With a
    // back-off per dump there would be up to twelve lines.
    EXPECT_LE(logCount("upload-retry "), 2u) << logText();
}

TEST_F(UploadQueueTest, TheQueueAndZefrUploadOnTheSameFolderSendEachDumpOnce) {
    const std::string token = Receiver::newToken();
    // A hold of 300 ms per answer keeps both uploaders busy at the same time, so they really meet
    // over the same dumps.
    const std::wstring url = receiver_.url(token, "200s300");
    std::vector<std::wstring> dumps;
    std::wstring files;
    for (int i = 0; i < 8; ++i) {
        dumps.push_back(makeDump());
        files += L" \"" + dumps.back() + L"\"";
    }
    {
        DumpUploader uploader(options(url));
        for (const std::wstring& dump : dumps) uploader.queue(dump);
        // Runs to its end while the queue above is still sending. The tool has a state folder of
        // its own, so what keeps the two apart must be found beside the dumps. Which of them takes
        // a given dump varies from run to run, so its exit code is not checked.
        const auto tool = zefr_test::runChildWithArgumentText(
            zefr_test::programBesideThisOne(L"zefr-upload.exe"),
            L"--state-folder \"" + folder_.file(L"tool-state") + L"\" --url " + url + files, kSettleMs);
        EXPECT_FALSE(tool.timedOut) << tool.describe();
        // The tool got the URL with the key on its command line; its output must not repeat it.
        EXPECT_EQ(tool.output.find(kSecretKey), std::string::npos) << tool.output;
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    expectEachArrivedOnce(token, dumps);
    // Exactly eight requests, accepted or not: the service was not merely spared from storing
    // duplicates, it was not offered any.
    EXPECT_EQ(receiver_.requests(token).size(), dumps.size());
}

TEST_F(UploadQueueTest, ADumpInAReadOnlyFolderKeepsItsStateAsideAndIsSentOnce) {
    std::wstring writable, readOnly;
    if (!receiver_.readOnlyView(writable, readOnly))
        GTEST_SKIP() << "no read-only folder here (the fixture needs root)";
    const std::string token = Receiver::newToken();
    const std::wstring written = makeDump(writable);
    // The same file seen through the other path: the name is kept with its leading backslash and
    // put behind the read-only folder.
    const std::wstring dump = readOnly + written.substr(written.find_last_of(L'\\'));
    UploadOptions settings = options(receiver_.url(token, "200"));
    // Besides listing folders, the index fixes where states go that cannot be written beside their
    // dump: into `upload-state` next to it.
    settings.queueIndexPath = folder_.file(L"queue-index.txt");
    // Three uploaders in a row stand for three starts. The first sends and puts the state aside;
    // the other two must find that state and skip, hence one request, one aside line and two
    // skipped lines.
    for (int run = 0; run < 3; ++run) {
        DumpUploader uploader(settings);
        uploader.queue(dump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
    EXPECT_EQ(logCount("upload-state-aside path=\"" + toUtf8(dump)), 1u) << logText();
    EXPECT_EQ(logCount("upload-skipped path=\"" + toUtf8(dump) + "\" reason=already sent"), 2u) << logText();
    // Read through the store itself, which proves that the state lies under the folder that later
    // starts will look in.
    const StateFileRead state = UploadStateStore(folder_.file(L"upload-state")).read(dump);
    EXPECT_EQ(state.kind, StateFileKind::Good);
    EXPECT_EQ(state.state.status, UploadStatus::Sent);
    DeleteFileW(written.c_str());
}

TEST_F(UploadQueueTest, EveryKindOfDamagedStateIsLoggedAndTheDumpSentOnceMore) {
    const std::string good = "zefr-upload-state 1\r\nstatus=sent\r\nattempts=1\r\n";
    // Among these are a cut-off header, a cut-off status, an empty file, a whole state with far
    // too much behind it, an unknown version, an unknown status and a byte order mark. Several
    // still say "sent", so a reader that let the damage pass would leave the dump unsent. The text
    // with a NUL in it needs an explicit length, because a string built from the bare literal
    // would end at the NUL.
    const std::string damaged[] = {
        "zefr-upl",
        "zefr-upload-state 1\r\nstatus=se",
        "",
        "\x8f\x03garbage\xff\r\n",
        good + std::string(256 * 1024, 'x'),
        "zefr-upload-state 1\r\n",
        "zefr-upload-state 9\r\nstatus=sent\r\n",
        "zefr-upload-state 1\r\nstatus=maybe\r\n",
        std::string("zefr-upload-state 1\r\nstatus=sent\0\r\n", 34),
        "\xEF\xBB\xBF" + good,
    };
    const std::string token = Receiver::newToken();
    const std::wstring index = folder_.file(L"queue-index.txt");
    // An index as simple as can be: one folder and no header. It is accepted because the folder is
    // the uploader's own.
    const std::string listed = toUtf8(folder_.path()) + "\r\n";
    zefr_test::writeFileBytes(index, std::vector<uint8_t>(listed.begin(), listed.end()));
    std::vector<std::wstring> dumps;
    for (const std::string& text : damaged) {
        dumps.push_back(makeDump());
        // Written before any uploader runs, so the damage is found at the start, as after a crash
        // during writing.
        zefr_test::writeFileBytes(uploadStatePath(dumps.back()), std::vector<uint8_t>(text.begin(), text.end()));
    }
    UploadOptions settings = options(receiver_.url(token, "200"));
    settings.queueIndexPath = index;
    {
        // No dump is handed in; the walk of the listed folder must find each one beside its
        // damaged state.
        DumpUploader restarted(settings);
        ASSERT_TRUE(restarted.waitUntilIdle(kSettleMs));
    }
    expectEachArrivedOnce(token, dumps);
    // One line for each damaged file and none twice, so the damage is neither hidden nor reported
    // again on the way to Sent.
    EXPECT_EQ(logCount("upload-state-damaged "), dumps.size()) << logText();
}

TEST_F(UploadQueueTest, EachClientsDumpsCarryItsOwnReleaseUnlessTheServerGivesOne) {
    struct Case {
        const wchar_t* product;
        const wchar_t* version;
        // Null where the settings give no release; the client's product and version then make it
        // up.
        const char* fixedRelease;
        const char* release;
    };
    const Case cases[] = {
        {L"editor", L"3.1", nullptr, "editor@3.1"},
        {L"viewer", L"0.9-beta", nullptr, "viewer@0.9-beta"},
        {L"editor", L"3.1", "suite@7", "suite@7"},
    };
    for (const Case& c : cases) {
        // A token of its own for each case, as all of them share one receiver and one folder.
        const std::string token = Receiver::newToken();
        UploadOptions settings = options(receiver_.url(token, "200"));
        if (c.fixedRelease != nullptr) settings.fixedParts = {{"sentry[release]", c.fixedRelease}};
        // One structure serves every round. A shorter text leaves the end of a longer one behind
        // it, "3.1" after "0.9-beta" for instance, but the copied terminator keeps that out of
        // sight.
        static ZEFR_APPLICATION_INFORMATION application = {};
        wcscpy(application.text32, c.product);
        wcscpy(application.text552, c.version);
        const std::wstring dump = makeDump();
        {
            DumpUploader uploader(settings);
            uploader.queue(dump, clientFormParts(&application, nullptr, 1));
            ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
        }
        const auto received = receiver_.accepted(token);
        ASSERT_EQ(received.size(), 1u);
        // `at` throws when the field is missing, which gtest reports as a failure instead of
        // comparing with an empty text.
        EXPECT_EQ(received[0].fields.at("sentry[release]"), c.release);
    }
}

struct EventIdCase {
    const char* name;
    const char* servicePath;
    // Without a value the uploader goes by the URL, which is enough for the Sentry and generic
    // paths; for the other two the service is named outright.
    std::optional<UploadService> service;
};

class UploadEventIdTest : public UploadQueueTest, public ::testing::WithParamInterface<EventIdCase> {};

TEST_P(UploadEventIdTest, TheEventIdIsReadTheWayTheServiceGivesIt) {
    const EventIdCase c = GetParam();
    const std::string token = Receiver::newToken();
    UploadOptions settings = options(receiver_.url(token, "200", 0, c.servicePath));
    settings.service = c.service;
    const std::wstring dump = makeDump();
    {
        DumpUploader uploader(settings);
        uploader.queue(dump);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    const auto events = receiver_.requestValues(token, "event");
    ASSERT_EQ(events.size(), 1u);
    const auto state = readUploadState(dump);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->eventId, events[0]);
}

INSTANTIATE_TEST_SUITE_P(Services, UploadEventIdTest,
                         ::testing::Values(EventIdCase{"Sentry", "api/1/minidump/", std::nullopt},
                                           EventIdCase{"Bugsnag", "bugsnag/", UploadService::Bugsnag},
                                           EventIdCase{"Backtrace", "backtrace/", UploadService::Backtrace},
                                           EventIdCase{"Generic", "upload/", std::nullopt}),
                         CaseName());

TEST_F(UploadQueueTest, StatesWhoseDumpIsGoneAreRemoved) {
    const std::string token = Receiver::newToken();
    const std::wstring index = folder_.file(L"queue-index.txt");
    UploadOptions settings = options(receiver_.url(token, "200"));
    settings.queueIndexPath = index;
    const std::wstring sent = makeDump();
    {
        DumpUploader uploader(settings);
        uploader.queue(sent);
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    ASSERT_EQ(readUploadState(sent)->status, UploadStatus::Sent);
    // The folder's pruning removes the sent dump; the next dump written there
    // finds its state left.
    ASSERT_TRUE(DeleteFileW(sent.c_str()));
    {
        // A new uploader on the same index, given a different dump in the same folder: what it
        // clears away is the state of a dump that nobody mentions to it.
        DumpUploader uploader(settings);
        uploader.queue(makeDump());
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    EXPECT_EQ(GetFileAttributesW(uploadStatePath(sent).c_str()), INVALID_FILE_ATTRIBUTES);
    // The removal is logged once, with the path of the vanished dump, so a missing state can be
    // traced.
    EXPECT_EQ(logCount("upload-dropped path=\"" + toUtf8(sent)), 1u) << logText();
}

// Another user's dumps, as the crash server running as a service hands them
// in. The user is a made-up SID: the rules shown are the uploader's, since
// under Wine every process runs as one user. The user's folder lies on the
// host side of the fixture, where the host's shell makes links into it.
const wchar_t kOtherUser[] = L"S-1-5-21-1-2-3-1001";
// A file outside the user's folder that the user may not read; it looks like a dump.
const char kOutsideText[] = "MDMP not this user's to read";

// Adds a second user to the queue fixture. The user's folder and the place outside it lie on the
// host side, apart from the uploader's own temporary folder, so what lands beside a dump and what
// lands in the private folder can be checked separately.
class UploadUsersDumpTest : public UploadQueueTest {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs with an empty folder
    // path. The base fixture's TearDown still applies.
    void SetUp() override {
        userFolder_ = receiver_.newHostFolder();
        ASSERT_FALSE(userFolder_.empty()) << "no folder on the host side";
        elsewhere_ = receiver_.newHostFolder();
        ASSERT_FALSE(elsewhere_.empty());
        secret_ = elsewhere_ + L"\\secret.dmp";
        writeText(secret_, kOutsideText);
    }

    // Other users' dumps need the index: their states go to `upload-users` next to it, and without
    // one such a dump is not queued at all, as the refusal cases show.
    UploadOptions usersOptions(const std::wstring& url) {
        UploadOptions result = options(url);
        result.queueIndexPath = folder_.file(L"queue-index.txt");
        return result;
    }

    // Names the folder that the dump must lie in. A folder that does not match the dump's path
    // makes the uploader refuse it.
    DumpOwner owner() const { return DumpOwner{false, kOtherUser, userFolder_}; }

    // Values found nowhere else in these tests, so that in the received form they can have come
    // from this record alone.
    static FormParts theirParts() { return {{"product", "their_app"}, {"process_id", "77"}}; }

    // The names in the user's folder, links included.
    std::vector<std::wstring> namesInUserFolder() const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found = {};
        HANDLE search = FindFirstFileW((userFolder_ + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return names;
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") names.push_back(name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        // The order in which names are found depends on the file system, so they are sorted to
        // compare as plain vectors.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The states in the uploader's own folder for other users' dumps.
    std::vector<StateFileRead> privateStates() const {
        // A folder that does not exist yet gives an empty list, so callers assert the size before
        // they look at an entry.
        std::vector<StateFileRead> states;
        const std::wstring folder = folder_.file(L"upload-users");
        WIN32_FIND_DATAW found = {};
        HANDLE search = FindFirstFileW((folder + L"\\*.upload").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return states;
        do {
            states.push_back(readUploadStateFile(folder + L"\\" + found.cFileName));
        } while (FindNextFileW(search, &found));
        FindClose(search);
        return states;
    }

    // The user's own link in their folder, made by the host's shell.
    void linkInUserFolder(const std::wstring& name, const std::wstring& target) {
        // Both paths are translated for the host's shell and put in single quotes, so a name
        // passed in must not contain one. The target comes first, as `ln -s` expects.
        ASSERT_TRUE(receiver_.runOnHost("ln -s '" + uploadtest::hostPath(target) + "' '" +
                                        uploadtest::hostPath(userFolder_ + L"\\" + name) + "'"))
            << "the host's shell made no link";
    }

    void writeText(const std::wstring& path, const std::string& text) {
        zefr_test::writeFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    }

    // Nothing of the file outside arrived under any name.
    void expectSecretNeverSent(const std::string& token) {
        // Compares contents rather than names, because a link would let the outside text arrive
        // under a harmless file name.
        const std::string text = kOutsideText;
        for (const uploadtest::ReceivedDump& received : receiver_.accepted(token))
            EXPECT_NE(received.bytes, std::vector<uint8_t>(text.begin(), text.end())) << received.fileName;
    }

    std::wstring userFolder_;
    std::wstring elsewhere_;
    // Stands for a file the user could not read. Tests plant links to it and check that it is
    // neither sent nor deleted.
    std::wstring secret_;
};

TEST_F(UploadUsersDumpTest, GoesOnceWithItsStateInTheUploadersOwnFolderAndNoneBesideIt) {
    const std::string token = Receiver::newToken();
    const std::wstring dump = makeDump(userFolder_);
    const std::wstring name = dump.substr(dump.find_last_of(L'\\') + 1);
    {
        DumpUploader uploader(usersOptions(receiver_.url(token, "200")));
        uploader.queue(dump, theirParts(), owner());
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
        // Handed in again, it is not sent again.
        uploader.queue(dump, theirParts(), owner());
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 1u) << logText();
    EXPECT_EQ(received[0].bytes, zefr_test::readFileBytes(dump));
    EXPECT_EQ(received[0].fields.at("product"), "their_app");
    EXPECT_EQ(received[0].fields.at("process_id"), "77");
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
    EXPECT_EQ(logCount("upload-skipped path=\"" + toUtf8(dump) + "\" reason=already sent"), 1u) << logText();

    // Beside the dump only the mark that tells that user's zefr-upload to leave it.
    std::vector<std::wstring> expected = {name, heldMarkName(name)};
    // Sorted like the listing, since the mark's name and the dump's may fall in either order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesInUserFolder(), expected);
    const std::vector<StateFileRead> states = privateStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].kind, StateFileKind::Good);
    EXPECT_EQ(states[0].state.status, UploadStatus::Sent);
    // Lying apart from its dump, a private state has to name the dump and the user itself; a
    // restart has nothing else to go by.
    EXPECT_EQ(states[0].dumpPath, dump);
    EXPECT_EQ(states[0].userSid, kOtherUser);
    // The key is checked here because the search in TearDown does not reach the `upload-users`
    // subfolder.
    EXPECT_EQ(states[0].state.maskedUrl.find(kSecretKey), std::string::npos);
    EXPECT_EQ(problems_, "");
}

enum class Planted { ALockThatIsALink, AStateNamingAFileOutside };

// One trap that the user may lay, and whether the real dump beside it can still go.
struct PlantedCase {
    const char* name;
    // What the user put into their folder before the dump was queued.
    Planted planted;
    // The dump itself goes (the planted files only must not).
    bool dumpSent;
};

class UploadUsersDumpPlantedTest : public UploadUsersDumpTest, public ::testing::WithParamInterface<PlantedCase> {
protected:
    void plant(Planted what, const std::wstring& dumpName) {
        switch (what) {
        // The link bears the very name that the uploader would use for its lock on this dump, so
        // the place is taken before it comes.
        case Planted::ALockThatIsALink: linkInUserFolder(uploadLockName(dumpName), secret_); break;
        case Planted::AStateNamingAFileOutside:
            // The link looks like a dump waiting in the folder, and the state written next claims
            // that it is queued. Together they are bait for a walk of the folder.
            linkInUserFolder(L"leak.dmp", secret_);
            writeText(userFolder_ + L"\\.leak.dmp.upload", "zefr-upload-state 1\r\nstatus=queued\r\nattempts=0\r\n");
            // A state whose dump is gone: an orphan that a walk of the folder removes.
            writeText(userFolder_ + L"\\.gone.dmp.upload", "zefr-upload-state 1\r\nstatus=sent\r\nattempts=1\r\n");
            break;
        }
    }
};

// What another user puts beside their dump never leads the uploader to send
// or delete a file outside it: a lock that is a link to the file, which an
// uploader that opens it by path would delete when it closes it; a state
// naming a "dump" that is a link to it, with an orphaned state beside, which
// a restart that walks the user's folder would send and delete.
TEST_P(UploadUsersDumpPlantedTest, LeavesTheUploaderSendingAndDeletingNothingOfIt) {
    const PlantedCase c = GetParam();
    const std::string token = Receiver::newToken();
    const std::wstring dump = makeDump(userFolder_);
    const std::wstring name = dump.substr(dump.find_last_of(L'\\') + 1);
    plant(c.planted, name);
    // Taken after planting and before any uploader runs. It includes the dump itself, so the later
    // comparison also shows that the dump was kept.
    const std::vector<std::wstring> planted = namesInUserFolder();

    const UploadOptions settings = usersOptions(receiver_.url(token, "200"));
    const std::string busy = "upload-busy path=\"" + toUtf8(dump) + "\"";
    // Runs an uploader until it is idle or, for a dump it must leave, has left it once more.
    auto runUntilSettled = [&](const std::function<void(DumpUploader&)>& handIn) {
        // The log is kept across both runs, so the second has to wait for a line beyond those of
        // the first.
        const size_t busyBefore = logCount(busy);
        DumpUploader uploader(settings);
        handIn(uploader);
        // Waiting for idle works just where the dump can be sent. One that must be left stays in
        // the queue, and idle would not come.
        if (c.dumpSent) {
            EXPECT_TRUE(uploader.waitUntilIdle(kSettleMs)) << logText();
            return;
        }
        // Left, or sent after all.
        const ULONGLONG started = GetTickCount64();
        // Stops at an "upload-sent " line too, so that a wrongly sent dump fails at once instead
        // of after the full minute.
        while (logCount(busy) == busyBefore && logCount("upload-sent ") == 0 && GetTickCount64() - started < kSettleMs)
            Sleep(20);
        EXPECT_GT(logCount(busy), busyBefore) << "awaited: the uploader leaving a dump whose lock beside it is taken\n"
                                              << logText();
    };
    // The uploader ends inside the helper, so the run that follows starts from what this one left
    // on disk.
    runUntilSettled([&](DumpUploader& uploader) { uploader.queue(dump, theirParts(), owner()); });
    // A restart, with the queue index the first one left.
    runUntilSettled([](DumpUploader&) {});
    expectSecretNeverSent(token);
    EXPECT_EQ(receiver_.accepted(token).size(), c.dumpSent ? 1u : 0u) << logText();
    EXPECT_EQ(receiver_.requests(token).size(), c.dumpSent ? 1u : 0u) << logText();
    // Every planted entry is still there, and the file outside whole.
    std::vector<std::wstring> now = namesInUserFolder();
    // The held mark is the uploader's own addition and may or may not be there, depending on the
    // case; taking it out leaves the user's entries to compare.
    now.erase(std::remove(now.begin(), now.end(), heldMarkName(name)), now.end());
    EXPECT_EQ(now, planted);
    ASSERT_TRUE(zefr_test::fileExists(secret_)) << "the file outside the user's folder was deleted";
    // The bytes are compared as well as the file's existence, since a file written through the
    // link would still exist. The length comes from strlen, which leaves out the closing NUL.
    EXPECT_EQ(zefr_test::readFileBytes(secret_),
              std::vector<uint8_t>(kOutsideText, kOutsideText + strlen(kOutsideText)));
}

INSTANTIATE_TEST_SUITE_P(Planted, UploadUsersDumpPlantedTest,
                         ::testing::Values(PlantedCase{"ALockThatIsALink", Planted::ALockThatIsALink, false},
                                           PlantedCase{"AStateNamingAFileOutside", Planted::AStateNamingAFileOutside,
                                                       true}),
                         CaseName());

TEST_F(UploadUsersDumpTest, ARestartPicksItUpFromTheOwnFolderAndIgnoresAForgedStateBesideIt) {
    // The service stays away, so the first uploader can do no more than record the dump and try.
    const int deadPort = receiver_.startLate(3600);
    ASSERT_GT(deadPort, 0);
    const std::wstring dump = makeDump(userFolder_);
    {
        DumpUploader first(usersOptions(receiver_.url(Receiver::newToken(), "200", deadPort)));
        first.queue(dump, theirParts(), owner());
        // Once this line is there, the dump has been taken up and tried, and the first uploader
        // can end with the dump unsent.
        ASSERT_TRUE(waitForLogCount("upload-retry path=\"" + toUtf8(dump) + "\"", 1))
            << "awaited: a first attempt that could not reach the service\n"
            << logText();
    }
    // The forged state carries form parts that differ from the real ones and one that the server
    // never gave. Whichever file the restart believes will show in the received fields.
    const std::string forged = "zefr-upload-state 1\r\nstatus=queued\r\nattempts=0\r\npart=product=forged\r\n"
                               "part=process_id=1\r\npart=extra=forged\r\n";
    writeText(uploadStatePath(dump), forged);

    const std::string token = Receiver::newToken();
    {
        // Nothing is handed in, so the dump, its user and its form parts have to come from the
        // private state.
        DumpUploader restarted(usersOptions(receiver_.url(token, "200")));
        ASSERT_TRUE(restarted.waitUntilIdle(kSettleMs));
    }
    EXPECT_EQ(logCount("upload-resumed dumps=1 "), 1u) << logText();
    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 1u) << logText();
    EXPECT_EQ(received[0].fileName, fileName(dump));
    EXPECT_EQ(received[0].fields.at("product"), "their_app");
    EXPECT_EQ(received[0].fields.at("process_id"), "77");
    // A mix of both states would show here: the forged "extra" has no counterpart in the real
    // record that could cover it.
    EXPECT_EQ(received[0].fields.count("extra"), 0u);
    // The user's file is theirs: read for nothing but its status, left as it was.
    const std::vector<uint8_t> beside = zefr_test::readFileBytes(uploadStatePath(dump));
    // Unchanged byte for byte, so the restart neither corrected nor removed the user's file
    // although it sent the dump it lies beside.
    EXPECT_EQ(std::string(beside.begin(), beside.end()), forged);
    const std::vector<StateFileRead> states = privateStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state.status, UploadStatus::Sent);
}

// Whichever of the server and that user's zefr-upload takes the dump first
// sends it; the other leaves it, even zefr-upload with --again.
TEST_F(UploadUsersDumpTest, GoesOnceWhicheverOfTheServerAndZefrUploadTakesItFirst) {
    const int deadPort = receiver_.startLate(3600);
    ASSERT_GT(deadPort, 0);
    const std::wstring heldByServer = makeDump(userFolder_);
    const std::wstring sentByUser = makeDump(userFolder_);
    const std::string toolToken = Receiver::newToken();
    // `more` goes in front of the other arguments without a separator, so an option passed in has
    // to end with a space, as "--again " does.
    auto runTool = [&](const std::wstring& dump, const wchar_t* more) {
        // The user's own uploader, with a state folder of its own.
        return zefr_test::runChildWithArgumentText(zefr_test::programBesideThisOne(L"zefr-upload.exe"),
                                                   std::wstring(more) + L"--state-folder \"" +
                                                       folder_.file(L"tool-state") + L"\" --url " +
                                                       receiver_.url(toolToken, "200") + L" \"" + dump + L"\"",
                                                   kSettleMs);
    };
    // The tool goes first for this dump, before a server exists; exit code 0 stands for a dump
    // sent.
    const auto first = runTool(sentByUser, L"");
    EXPECT_EQ(first.exitCode, 0u) << first.describe();

    {
        DumpUploader server(usersOptions(receiver_.url(Receiver::newToken(), "200", deadPort)));
        // Both dumps are handed in: the one the tool has sent must be skipped, the other taken up,
        // although the service cannot be reached.
        server.queue(sentByUser, theirParts(), owner());
        server.queue(heldByServer, theirParts(), owner());
        ASSERT_TRUE(waitForLogCount(
            "upload-skipped path=\"" + toUtf8(sentByUser) + "\" reason=already sent by that user's own zefr-upload", 1))
            << logText();
        // A failed attempt is proof that the server has taken this dump up, and without that the
        // tool would be free to send it.
        ASSERT_TRUE(waitForLogCount("upload-retry path=\"" + toUtf8(heldByServer) + "\"", 1)) << logText();
    }
    // The server has ended by now, so what stops the tool is what the server left on disk.
    // "--again" overrides the tool's own record, not the server's hold.
    for (const wchar_t* more : {L"", L"--again "}) {
        const auto tool = runTool(heldByServer, more);
        EXPECT_FALSE(tool.timedOut) << tool.describe();
        EXPECT_EQ(tool.exitCode, 1u) << tool.describe();
        EXPECT_NE(tool.output.find(toUtf8(heldByServer) + ": skipped: the crash server sends it"), std::string::npos)
            << tool.output;
    }

    const std::string serverToken = Receiver::newToken();
    {
        DumpUploader restarted(usersOptions(receiver_.url(serverToken, "200")));
        ASSERT_TRUE(restarted.waitUntilIdle(kSettleMs));
    }
    // Separate tokens show who sent what: the tool's holds one dump, the restarted server's the
    // other, and neither holds both.
    const auto byTool = receiver_.accepted(toolToken);
    ASSERT_EQ(byTool.size(), 1u);
    EXPECT_EQ(byTool[0].fileName, fileName(sentByUser));
    const auto byServer = receiver_.accepted(serverToken);
    ASSERT_EQ(byServer.size(), 1u) << logText();
    EXPECT_EQ(byServer[0].fileName, fileName(heldByServer));
}

// An index of an earlier version may list another user's folder beside the
// uploader's own: a folder that anyone else may change, or reached through a
// link, is not walked, and its dumps are not sent.
TEST_F(UploadUsersDumpTest, AFolderListedByAnEarlierVersionIsWalkedOnlyWhereNoOneElseMayChangeIt) {
    const std::wstring behindLink = receiver_.newHostFolder();
    ASSERT_FALSE(behindLink.empty());
    // The folder behind the link is a real one with a real dump in it, so a walk that followed the
    // link would find work to do.
    linkInUserFolder(L"via-link", behindLink);
    const std::wstring viaLink = userFolder_ + L"\\via-link";
    const std::wstring own = makeDump();
    const std::wstring theirs = makeDump(behindLink);
    const std::string queued = "zefr-upload-state 1\r\nstatus=queued\r\nattempts=0\r\n";
    // Both dumps get the same state, so whatever is treated differently is down to the folder and
    // not the state.
    writeText(uploadStatePath(own), queued);
    writeText(uploadStatePath(theirs), queued);
    // As an earlier version wrote it: no header, every dump's folder.
    writeText(folder_.file(L"queue-index.txt"), toUtf8(folder_.path()) + "\r\n" + toUtf8(viaLink) + "\r\n");

    const std::string token = Receiver::newToken();
    {
        DumpUploader restarted(usersOptions(receiver_.url(token, "200")));
        ASSERT_TRUE(restarted.waitUntilIdle(kSettleMs));
    }
    const auto received = receiver_.accepted(token);
    // Exactly one: the uploader's own folder is still walked, so an old index is not thrown away
    // as a whole.
    ASSERT_EQ(received.size(), 1u) << logText();
    EXPECT_EQ(received[0].fileName, fileName(own));
    EXPECT_EQ(
        logCount("upload-index-skipped directory=\"" + toUtf8(viaLink) + "\" reason=listed by an earlier version"), 1u)
        << logText();
    // Unchanged, which shows that the uploader did not even mark the other dump as seen.
    EXPECT_EQ(zefr_test::readFileBytes(uploadStatePath(theirs)), std::vector<uint8_t>(queued.begin(), queued.end()));
    // Written again with its header, it lists the uploader's own folder alone.
    const std::vector<uint8_t> index = zefr_test::readFileBytes(folder_.file(L"queue-index.txt"));
    EXPECT_EQ(std::string(index.begin(), index.end()).find(toUtf8(viaLink)), std::string::npos);
}

struct RefusedOwnerCase {
    const char* name;
    // Without an index there is no private folder for the state, which is reason enough to refuse.
    bool withQueueIndex;
    // Must have the form of a SID; a plain account name is refused.
    const wchar_t* userSid;
    // The dump's folder as handed in, relative to the user's folder.
    const wchar_t* directoryBelow;
};

class UploadUsersDumpRefusedTest : public UploadUsersDumpTest,
                                   public ::testing::WithParamInterface<RefusedOwnerCase> {};

// A dump the uploader cannot keep apart, or that is not what the server says
// it placed, is not queued: nothing is sent and nothing is left beside it.
TEST_P(UploadUsersDumpRefusedTest, IsNotQueued) {
    const RefusedOwnerCase c = GetParam();
    const std::string token = Receiver::newToken();
    const std::wstring dump = makeDump(userFolder_);
    UploadOptions settings =
        c.withQueueIndex ? usersOptions(receiver_.url(token, "200")) : options(receiver_.url(token, "200"));
    {
        DumpUploader uploader(settings);
        // The dump lies directly in the user's folder. The case with "\\app" therefore names a
        // folder that does not hold it, while an empty suffix gives the true one.
        uploader.queue(dump, theirParts(), DumpOwner{false, c.userSid, userFolder_ + c.directoryBelow});
        // A refused dump is not in the queue, so idle comes without any work.
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    EXPECT_EQ(logCount("upload-not-queued path=\"" + toUtf8(dump) + "\""), 1u) << logText();
    EXPECT_TRUE(receiver_.requests(token).empty());
    // Just the dump: a refusal comes before the held mark is written, so the user's own
    // zefr-upload is not told to stay away.
    EXPECT_EQ(namesInUserFolder(), (std::vector<std::wstring>{dump.substr(dump.find_last_of(L'\\') + 1)}));
}

INSTANTIATE_TEST_SUITE_P(Owners, UploadUsersDumpRefusedTest,
                         ::testing::Values(RefusedOwnerCase{"WithoutAFolderOfItsOwn", false, kOtherUser, L""},
                                           RefusedOwnerCase{"OfAUserThatIsNoSid", true, L"someone", L""},
                                           RefusedOwnerCase{"OutsideTheFolderItWasPlacedIn", true, kOtherUser,
                                                            L"\\app"}),
                         CaseName());

// A dump that carries its report: the server's record of the client, then
// the context and the attachment that the dump itself holds.
TEST_F(UploadQueueTest, TheReportsContextAndAttachmentGoWithTheClientsRecord) {
    const std::string token = Receiver::newToken();
    const std::string log = "the host's log\r\n";
    // Of the host's permissions just the one for the user id is set, so the dump also holds data
    // that must not go out.
    const std::wstring dump = uploadtest::writeReportDump(folder_.path(), ZEFR_CONTEXT_SEND_USER_ID, log);
    static ZEFR_APPLICATION_INFORMATION application = {};
    wcscpy(application.text32, L"zefr_test_host");
    wcscpy(application.text552, L"1.0");
    {
        DumpUploader uploader(options(receiver_.url(token, "200")));
        uploader.queue(dump, clientFormParts(&application, nullptr, 4321));
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 1u) << logText();
    const auto& fields = received[0].fields;
    EXPECT_EQ(fields.at("product"), "zefr_test_host");
    EXPECT_EQ(fields.at("process_id"), "4321");
    // The host's release stands for <product>@<version>.
    EXPECT_EQ(fields.at("sentry[release]"), uploadtest::kReportRelease);
    EXPECT_EQ(fields.at("sentry[environment]"), uploadtest::kReportEnvironment);
    EXPECT_EQ(fields.at("sentry[user][id]"), uploadtest::kReportUserId);
    EXPECT_EQ(fields.at("sentry[tags][build]"), "nightly");
    // `count` gives 0 for a field that is absent, where `at` would throw.
    EXPECT_EQ(fields.count("sentry[breadcrumbs][0][message]"), 0u) << "the host did not allow its breadcrumbs";
    ASSERT_EQ(received[0].files.size(), 1u);
    EXPECT_EQ(received[0].files[0].bytes, uploadtest::bytesOf(log));
    EXPECT_NE(logText().find(" attachments=1"), std::string::npos) << logText();
    EXPECT_EQ(problems_, "");
}

// Waiting for consent is no failure and no work left: the queue is idle,
// nothing reached the service, the dump is kept, and a restart keeps it
// waiting.
TEST_F(UploadQueueTest, ADumpThatWaitsForConsentIsKeptUnsentAcrossARestart) {
    const std::string token = Receiver::newToken();
    const std::wstring dump = uploadtest::writeReportDump(folder_.path(), ZEFR_CONTEXT_CONSENT_REQUIRED);
    UploadOptions settings = options(receiver_.url(token, "200"));
    settings.queueIndexPath = folder_.file(L"queue-index.txt");
    // Short enough for the waiting dump to be judged again while the uploader lives, which gives
    // the check for a single log line below its weight.
    settings.consentRecheckMs = 100;
    const std::string waiting = "upload-waiting-for-consent path=\"" + toUtf8(dump) + "\"";
    {
        DumpUploader uploader(settings);
        uploader.queue(dump);
        ASSERT_TRUE(waitForLogCount(waiting, 1)) << "awaited: the dump judged to wait\n" << logText();
        // Idle and empty are different things: idle means that no upload is due, while queuedCount
        // still reports the dump kept back.
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs)) << logText();
        EXPECT_EQ(uploader.queuedCount(), 1u);
    }
    // Said once, however often it was looked at again.
    EXPECT_EQ(logCount(waiting), 1u) << logText();
    EXPECT_TRUE(receiver_.requests(token).empty());
    const auto state = readUploadState(dump);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->status, UploadStatus::WaitingForConsent);
    // Judging the dump is no attempt; the count stays 0 because no request was made.
    EXPECT_EQ(state->attempts, 0u);
    EXPECT_NE(state->answer.find("consent"), std::string::npos) << state->answer;
    {
        // The restart finds the dump through the index and must judge it anew: taking it for an
        // ordinary queued dump would send it without consent.
        DumpUploader restarted(settings);
        ASSERT_TRUE(restarted.waitUntilIdle(kSettleMs));
        EXPECT_EQ(restarted.queuedCount(), 1u);
    }
    EXPECT_EQ(logCount("upload-resumed dumps=1 "), 1u) << logText();
    EXPECT_TRUE(receiver_.requests(token).empty());
    EXPECT_TRUE(zefr_test::fileExists(dump));
    EXPECT_EQ(problems_, "");
}

// Another user's attachments are read through the checked folder, as their
// dump is: an attachment folder that the user made a link to a folder
// outside is never read, and the dump goes alone.
TEST_F(UploadUsersDumpTest, AttachmentsGoThroughTheCheckedFolderAndNeverThroughALink) {
    const std::string first = Receiver::newToken();
    // The first half sends a plain attachment. Without it, the missing file in the second half
    // could also mean that attachments from a user's folder do not work at all.
    const std::wstring dump = uploadtest::writeReportDump(userFolder_, 0, "their log");
    {
        DumpUploader uploader(usersOptions(receiver_.url(first, "200")));
        uploader.queue(dump, theirParts(), owner());
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    auto received = receiver_.accepted(first);
    ASSERT_EQ(received.size(), 1u) << logText();
    ASSERT_EQ(received[0].files.size(), 1u);
    EXPECT_EQ(received[0].files[0].bytes, uploadtest::bytesOf("their log"));

    // The same report beside a link where its attachment folder was.
    const std::string second = Receiver::newToken();
    const std::wstring linked = uploadtest::writeReportDump(userFolder_, 0, "their log");
    // The dump's path without ".dmp" is the folder that holds its attachments.
    const std::wstring stem = linked.substr(0, linked.size() - 4);
    // The real folder has to go first, or the link could not take its name.
    zefr_test::removeTree(stem);
    // Has the name under which the report lists its attachment, so following the link would find a
    // file to send.
    writeText(elsewhere_ + L"\\app.log", kOutsideText);
    const std::wstring name = stem.substr(stem.find_last_of(L'\\') + 1);
    linkInUserFolder(name, elsewhere_);
    {
        DumpUploader uploader(usersOptions(receiver_.url(second, "200")));
        uploader.queue(linked, theirParts(), owner());
        ASSERT_TRUE(uploader.waitUntilIdle(kSettleMs));
    }
    received = receiver_.accepted(second);
    // The dump itself still goes: an attachment that cannot be read must not hold it back.
    ASSERT_EQ(received.size(), 1u) << logText();
    EXPECT_TRUE(received[0].files.empty());
    for (const auto& file : received[0].files) EXPECT_NE(file.bytes, uploadtest::bytesOf(kOutsideText));
    // The log names the attachment left out, so a report that arrives without it can be explained.
    EXPECT_NE(logText().find("attachment not sent: app.log: error 1920"), std::string::npos) << logText();
}

}  // namespace
