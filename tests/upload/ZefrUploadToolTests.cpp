// zefr-upload.exe against the stand-in service: one line per file, the exit
// code, nothing sent twice (not even from a read-only folder), what was
// recorded honoured, and the key never printed.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "Receiver.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "upload/UploadState.h"
#include "upload/Utf8.h"

using uploadtest::kSecretKey;
using uploadtest::Receiver;

namespace {

// Names each case of a table by its `name`.
struct CaseName {
    // The operator is a template because each suite has its own case struct; RecordedCase and
    // SlowServiceCase both fit, as would another struct whose `name` converts to std::string.
    // GoogleTest wants these names unique within a suite and made of letters, digits and
    // underscores, so a new case needs a name of that form.
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

// GoogleTest builds a new fixture for each test, so upload states recorded by one test cannot hold
// back another. Within a test, repeated runs share folder_ and with it the state folder, which is
// what the tests about a second run depend on.
class ZefrUploadTool : public ::testing::Test {
protected:
    // Runs the program and makes the checks that hold for every run. They are EXPECTs, so a failed
    // one marks the test but still hands back the result for the caller's own checks.
    zefr_test::ChildResult run(const std::wstring& arguments) {
        // Its own state folder, not the crash server's of this Wine prefix.
        const std::wstring own = L"--state-folder " + quoted(folder_.file(L"state")) + L" ";
        // Empty arguments stay empty, without the --state-folder prefix, so that the first case of
        // ABadCommandLineGivesExitCodeTwo really starts the program with no arguments.
        auto result = zefr_test::runChildWithArgumentText(zefr_test::programBesideThisOne(L"zefr-upload.exe"),
                                                          arguments.empty() ? arguments : own + arguments, 120000);
        EXPECT_TRUE(result.started) << result.describe();
        EXPECT_FALSE(result.timedOut) << "zefr-upload.exe did not end\n" << result.describe();
        EXPECT_EQ(result.output.find(kSecretKey), std::string::npos) << result.output;
        EXPECT_EQ(result.errors.find(kSecretKey), std::string::npos) << result.errors;
        return result;
    }

    // The content is one repeated byte and no minidump, so the uploads made with it do not depend
    // on the file being readable as a dump.
    std::wstring makeFile(const wchar_t* name) {
        const std::wstring path = folder_.file(name);
        zefr_test::writeFileBytes(path, std::vector<uint8_t>(70000, 0x5A));
        return path;
    }

    // Adds quotation marks but escapes nothing. That suffices for file paths, since a Windows file
    // name cannot contain a quotation mark.
    static std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

    Receiver receiver_;
    zefr_test::TemporaryDirectory folder_;
};

TEST_F(ZefrUploadTool, SendsEachFileOnceWithOneLinePerFile) {
    // The token goes into the URL and is the key for asking the receiver later, so the counts
    // below cover this test's requests alone.
    const std::string token = Receiver::newToken();
    const std::wstring first = makeFile(L"11111111-2222-3333-4444-555555555555.dmp");
    const std::wstring second = makeFile(L"66666666-7777-8888-9999-000000000000.dmp");
    const std::wstring arguments = L"--url " + receiver_.url(token, "200") + L" --attribute sentry[release]=2.1 " +
                                   quoted(first) + L" " + quoted(second);
    auto result = run(arguments);
    EXPECT_EQ(result.exitCode, 0u) << result.output << result.errors;
    // Position 0 ties the first file's line to the start of the output, and the leading newline in
    // the next check ties the second file's line to a line start. Together they fix the order to
    // that of the command line.
    EXPECT_EQ(result.output.find(ZEFR::toUtf8(first) + ": sent, event "), 0u) << result.output;
    EXPECT_NE(result.output.find("\n" + ZEFR::toUtf8(second) + ": sent, event "), std::string::npos) << result.output;
    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 2u);
    for (const auto& dump : received) {
        EXPECT_EQ(dump.bytes, std::vector<uint8_t>(70000, 0x5A));
        EXPECT_EQ(dump.fields.at("sentry[release]"), "2.1");
    }

    result = run(arguments);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_NE(result.output.find(": already sent, event "), std::string::npos) << result.output;
    // An unchanged accepted() alone would also fit a second upload that was turned down; the
    // unchanged requests() shows that the second run did not contact the service at all.
    EXPECT_EQ(receiver_.accepted(token).size(), 2u);
    EXPECT_EQ(receiver_.requests(token).size(), 2u);
}

TEST_F(ZefrUploadTool, AFileNotSentGivesExitCodeOne) {
    const std::string token = Receiver::newToken();
    const std::wstring refused = makeFile(L"refused.dmp");
    // Two different failures share one run: the service refuses the first file and the second does
    // not exist. The missing one must still be reported after the refusal.
    auto result = run(L"--url " + receiver_.url(token, "400") + L" " + quoted(refused) + L" " +
                      quoted(folder_.file(L"missing.dmp")));
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_NE(result.output.find(ZEFR::toUtf8(refused) + ": refused: HTTP 400"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("missing.dmp: not sent: no such file"), std::string::npos) << result.output;
    // A refusal is recorded as Failed, unlike the time-out in IsGivenUpAtTheDeadline, which leaves
    // the file Queued. The dump itself stays on disk in full length.
    EXPECT_EQ(ZEFR::readUploadState(refused)->status, ZEFR::UploadStatus::Failed);
    EXPECT_EQ(zefr_test::readFileBytes(refused).size(), 70000u);
}

TEST_F(ZefrUploadTool, ABadCommandLineGivesExitCodeTwo) {
    const std::wstring file = quoted(makeFile(L"a.dmp"));
    // Apart from the empty one and the one that names no file, the cases pass a file that exists,
    // so exit code 2 comes from the options and not from a missing dump. The case with the key
    // inside the URL also puts run()'s check to work: the complaint about that URL must not print
    // the key.
    const std::wstring cases[] = {
        L"",
        file,
        L"--url " + receiver_.url("t", "200") + L" --upload-service sentri " + file,
        L"--url " + receiver_.url("t", "200") + L" --upload-compression zip " + file,
        L"--url " + receiver_.url("t", "200") + L" --upload-timeout-ms 0 " + file,
        L"--url " + receiver_.url("t", "200"),
        L"--url ftp://127.0.0.1/x " + file,
        std::wstring(L"--url http://") + ZEFR::fromUtf8(kSecretKey) + L"@127.0.0.1/api " + file,
        L"--url http://127.0.0.1/ --attribute novalue " + file,
        L"--url http://127.0.0.1/ --bogus " + file,
    };
    for (const std::wstring& arguments : cases) {
        const auto result = run(arguments);
        EXPECT_EQ(result.exitCode, 2u) << ZEFR::toUtf8(arguments);
    }
    EXPECT_EQ(run(L"--help").exitCode, 0u);
}

// `script` is the behaviour asked of the receiver through the URL. `firstLine` is expected right
// after "<path>: " in the first run, `secondLine` right after "<path>: skipped: " in the following
// ones.
struct RecordedCase {
    const char* name;
    const char* script;
    const char* firstLine;
    const char* secondLine;
};

// ZefrUploadTool already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ZefrUploadRecorded : public ZefrUploadTool, public ::testing::WithParamInterface<RecordedCase> {};

// What a run recorded holds the next runs back, until --again.
TEST_P(ZefrUploadRecorded, TheNextRunHonoursWhatThisOneRecorded) {
    const RecordedCase c = GetParam();
    const std::string token = Receiver::newToken();
    const std::wstring file = makeFile(L"recorded.dmp");
    const std::wstring arguments = L"--url " + receiver_.url(token, c.script) + L" " + quoted(file);
    auto result = run(arguments);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_NE(result.output.find(ZEFR::toUtf8(file) + ": " + c.firstLine), std::string::npos) << result.output;
    // Skipping twice shows that a skipped run leaves the record in force instead of using it up.
    for (int i = 0; i < 2; ++i) {
        result = run(arguments);
        EXPECT_EQ(result.exitCode, 1u);
        EXPECT_NE(result.output.find(ZEFR::toUtf8(file) + ": skipped: " + c.secondLine), std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("--again"), std::string::npos) << result.output;
    }
    // Three runs have made one request so far. The run with --again must add exactly one, giving
    // 2; its exit code is left unchecked because the script answers as before.
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
    run(L"--again " + arguments);
    EXPECT_EQ(receiver_.requests(token).size(), 2u);
}

// The expected texts are only beginnings, found by substring search, so the changing time after
// "not before " needs no match. The 429 case is held back until a time, while 413 and 301 count as
// refusals.
INSTANTIATE_TEST_SUITE_P(
    Answers, ZefrUploadRecorded,
    ::testing::Values(RecordedCase{"RetryAfterAnHour", "429r3600", "not sent: HTTP 429", "not before "},
                      RecordedCase{"TooLarge", "413", "refused: HTTP 413", "refused before (HTTP 413"},
                      RecordedCase{"Redirect", "301",
                                   "refused: HTTP 301 redirect to http://127.0.0.1:1/elsewhere, not followed",
                                   "refused before (HTTP 301 redirect"}),
    CaseName());

TEST_F(ZefrUploadTool, TheKeyEchoedByTheServiceIsMasked) {
    const std::string token = Receiver::newToken();
    const std::wstring file = makeFile(L"echo.dmp");
    // run() fails the test wherever the key shows in the output.
    const auto result = run(L"--url " + receiver_.url(token, "401e") + L" " + quoted(file));
    EXPECT_NE(result.output.find("refused: HTTP 401: no thanks: POST /t/"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("sentry_key=****"), std::string::npos) << result.output;
    // The raw bytes of the state file are searched as well as the parsed answer, so the key would
    // be found in whatever field it had been stored.
    const auto state = zefr_test::readFileBytes(ZEFR::uploadStatePath(file));
    EXPECT_EQ(std::string(state.begin(), state.end()).find(kSecretKey), std::string::npos);
    EXPECT_NE(ZEFR::readUploadState(file)->answer.find("sentry_key=****"), std::string::npos);
}

struct SlowServiceCase {
    const char* name;
    const char* script;
};

class ZefrUploadSlowService : public ZefrUploadTool, public ::testing::WithParamInterface<SlowServiceCase> {};

// The deadline ends the attempt whatever the service does, even when each of
// its bytes comes within the time-out of one read.
TEST_P(ZefrUploadSlowService, IsGivenUpAtTheDeadline) {
    const SlowServiceCase c = GetParam();
    const std::wstring file = makeFile(L"slow.dmp");
    // The clock covers the whole child process, its start included, which is why the limit below
    // is 12000 ms for a deadline of 1500 ms.
    const ULONGLONG started = GetTickCount64();
    const auto result =
        run(L"--upload-timeout-ms 1500 --url " + receiver_.url(Receiver::newToken(), c.script) + L" " + quoted(file));
    // The deadline, the start of a Wine process and a margin for a busy host;
    // the trickling services take 30 s to answer.
    EXPECT_LT(GetTickCount64() - started, 12000u);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_NE(result.output.find("not sent: error "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("(timed out)"), std::string::npos) << result.output;
    const auto state = ZEFR::readUploadState(file);
    ASSERT_TRUE(state.has_value());
    // A time-out says nothing final about the dump, so its state remains Queued and a later run
    // may try again.
    EXPECT_EQ(state->status, ZEFR::UploadStatus::Queued);
}

INSTANTIATE_TEST_SUITE_P(Services, ZefrUploadSlowService,
                         ::testing::Values(SlowServiceCase{"NeverAnswers", "hang"},
                                           SlowServiceCase{"TricklesItsHeaders", "200h150"},
                                           SlowServiceCase{"TricklesItsBody", "200b150"}),
                         CaseName());

TEST_F(ZefrUploadTool, AFileInAReadOnlyFolderIsSentOnce) {
    // Both paths lead to the same folder: the test puts the file in through the writable one and
    // the program sees it through the read-only one. No record can be written beside the dump
    // there, but run() passes the same writable --state-folder each time.
    std::wstring writable, readOnly;
    if (!receiver_.readOnlyView(writable, readOnly))
        GTEST_SKIP() << "no read-only folder here (the fixture needs root)";
    const std::string token = Receiver::newToken();
    // This folder belongs to the receiver and not to folder_, so a fresh token as the name keeps
    // the file apart from others there.
    const std::wstring name = ZEFR::fromUtf8(Receiver::newToken()) + L".dmp";
    zefr_test::writeFileBytes(writable + L"\\" + name, std::vector<uint8_t>(70000, 0x5A));
    const std::wstring arguments = L"--url " + receiver_.url(token, "200") + L" " + quoted(readOnly + L"\\" + name);
    EXPECT_EQ(run(arguments).exitCode, 0u);
    for (int i = 0; i < 2; ++i) {
        const auto result = run(arguments);
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_NE(result.output.find(": already sent, event "), std::string::npos) << result.output;
    }
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
    // folder_ does not clean up this file. The checks above are EXPECTs, so this line is reached
    // even when one of them fails.
    DeleteFileW((writable + L"\\" + name).c_str());
}

}  // namespace
