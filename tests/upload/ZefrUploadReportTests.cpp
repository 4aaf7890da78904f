// zefr-upload.exe on dumps that carry the library's report streams, against
// the stand-in service: the record, the context, the breadcrumbs and the
// attachment arrive in the form parts each service takes, what the host did
// not allow stays behind, and a dump whose host asks consent waits, unsent
// and kept, until consent is given, and then goes once.
//
// The dumps are built with the public header's layouts (ReportDumps.h).
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "Receiver.h"
#include "ReportDumps.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "upload/UploadState.h"
#include "upload/Utf8.h"
#include "zefrInterface.h"

using uploadtest::kSecretKey;
using uploadtest::Receiver;

namespace {

// Names the instances of a parameterised suite from the row's name member. The call is a template
// so that one functor serves both FormCase and ConsentCase. GoogleTest takes such a name as part
// of the test's name, so within a suite the names must differ and hold no spaces or punctuation.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

// The two bits that let personal data into the form: the user id and the breadcrumbs. Rows that
// pass 0 instead expect neither to arrive. The consent bits are separate and are not part of this
// mask.
const uint32_t kEveryPermission = ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_SEND_BREADCRUMBS;

// GoogleTest builds a new fixture for each test, so a receiver, dump folder and state folder are
// never shared between tests. Several runs inside one test do share them, which is what the
// consent and pause tests depend on.
class ZefrUploadReport : public ::testing::Test {
protected:
    // Runs the uploader to its end and makes the checks common to all runs. The exit code is left
    // to the caller, since a withheld or paused dump is expected to give 1 and a sent one 0.
    zefr_test::ChildResult run(const std::wstring& arguments) {
        // The same state folder goes to each run of a test, so what one run keeps there is found
        // by the next. The trailing space separates this option from the caller's arguments.
        const std::wstring own = L"--state-folder \"" + folder_.file(L"state") + L"\" ";
        auto result = zefr_test::runChildWithArgumentText(zefr_test::programBesideThisOne(L"zefr-upload.exe"),
                                                          own + arguments, 120000);
        EXPECT_TRUE(result.started) << result.describe();
        EXPECT_FALSE(result.timedOut) << "zefr-upload.exe did not end\n" << result.describe();
        EXPECT_EQ(result.output.find(kSecretKey), std::string::npos) << result.output;
        return result;
    }

    // The child gets its arguments as one text, so a path with spaces would split without the
    // quotes. The text must not end in a backslash, which would escape the closing quote under the
    // usual Windows argument rules.
    static std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

    // A missing part reads as "(none)", which lets a table row expect absence in the same map as
    // ordinary values and keeps a missing part distinct from one sent empty.
    static std::string value(const uploadtest::ReceivedDump& dump, const std::string& name) {
        const auto found = dump.fields.find(name);
        return found == dump.fields.end() ? "(none)" : found->second;
    }

    Receiver receiver_;
    zefr_test::TemporaryDirectory folder_;
};

// One service and one set of permissions, with what must and must not arrive.
struct FormCase {
    const char* name;
    const char* tail;  // the service's path: Sentry's minidump endpoint, or another
    // Placed before --url as it stands; an empty text leaves the choice of service to the program.
    const wchar_t* options;
    uint32_t flags;
    // Compared by name, and parts not listed here are not looked at. The value "(none)" demands
    // that the part is missing.
    std::map<std::string, std::string> expected;
    std::vector<const char*> absent;  // no part holds these texts
    const char* attachmentField;      // empty: no attachment goes
};

// The fixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ZefrUploadReportForms : public ZefrUploadReport, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ZefrUploadReportForms, ArriveInTheFormPartsOfTheService) {
    const FormCase c = GetParam();
    const std::string token = Receiver::newToken();
    // The backslash and the bare line feeds would show any escaping or line-end conversion on the
    // way, because the received attachment is compared byte for byte.
    const std::string log = "12:00:01 opened C:\\files\\a.txt\n12:00:02 saved\n";
    const std::wstring dump = uploadtest::writeReportDump(folder_.path(), c.flags, log);
    const auto result =
        run(std::wstring(c.options) + L" --url " + receiver_.url(token, "200", 0, c.tail) + L" " + quoted(dump));
    EXPECT_EQ(result.exitCode, 0u) << result.describe();

    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 1u) << result.describe();
    for (const auto& expected : c.expected)
        EXPECT_EQ(value(received[0], expected.first), expected.second) << expected.first;
    // Searches the values of all parts, whatever their names, so a withheld text such as "user-77"
    // is also caught when it turns up in a part the row did not think of.
    for (const auto& field : received[0].fieldList) {
        for (const char* text : c.absent)
            EXPECT_EQ(field.second.find(text), std::string::npos) << field.first << "=" << field.second;
    }
    // The files list holds attachments apart from the dump, whose bytes are compared separately
    // below. A row with an empty field name therefore expects an empty list while the dump still
    // arrives.
    if (*c.attachmentField) {
        ASSERT_EQ(received[0].files.size(), 1u);
        EXPECT_EQ(received[0].files[0].field, c.attachmentField);
        EXPECT_EQ(received[0].files[0].fileName, uploadtest::kAttachmentName);
        EXPECT_EQ(received[0].files[0].bytes, uploadtest::bytesOf(log));
    } else {
        EXPECT_TRUE(received[0].files.empty());
    }
    // The dump itself arrives whole, as before.
    EXPECT_EQ(received[0].bytes, zefr_test::readFileBytes(dump));
}

// The Sentry and Generic rows send the same content with the same flags, so they differ just in
// form: the release goes as sentry[release] in one and as release in the other. Breadcrumbs count
// from 0, so breadcrumb_1 is the second one; the generic form joins its time, level, category and
// message into a single text, where Sentry gets a part for each.
INSTANTIATE_TEST_SUITE_P(Services, ZefrUploadReportForms,
                         ::testing::Values(FormCase{"Sentry",
                                                    "api/1/minidump/",
                                                    L"",
                                                    kEveryPermission,
                                                    {{"product", "Editor"},
                                                     {"version", "3.1"},
                                                     {"process_id", "4242"},
                                                     {"sentry[release]", "editor@3.1.4+build.7"},
                                                     {"sentry[environment]", "staging"},
                                                     {"sentry[user][id]", "user-77"},
                                                     {"sentry[tags][region]", "eu-west"},
                                                     {"sentry[tags][build]", "nightly"},
                                                     {"sentry[breadcrumbs][0][timestamp]", "2026-01-04T05:10:00.123Z"},
                                                     {"sentry[breadcrumbs][0][category]", "ui"},
                                                     {"sentry[breadcrumbs][0][level]", "info"},
                                                     {"sentry[breadcrumbs][0][message]", "opened a file"},
                                                     {"sentry[breadcrumbs][1][level]", "error"},
                                                     {"sentry[breadcrumbs][1][message]", "read failed"}},
                                                    {},
                                                    "attachment_app.log"},
                                           FormCase{"SentryWithoutUserNorBreadcrumbs",
                                                    "api/1/minidump/",
                                                    L"",
                                                    0,
                                                    {{"sentry[release]", "editor@3.1.4+build.7"},
                                                     {"sentry[tags][region]", "eu-west"},
                                                     {"sentry[user][id]", "(none)"},
                                                     {"sentry[breadcrumbs][0][message]", "(none)"}},
                                                    {"user-77", "opened a file", "read failed"},
                                                    "attachment_app.log"},
                                           FormCase{"Generic",
                                                    "upload/",
                                                    L"",
                                                    kEveryPermission,
                                                    {{"product", "Editor"},
                                                     {"release", "editor@3.1.4+build.7"},
                                                     {"environment", "staging"},
                                                     {"user_id", "user-77"},
                                                     {"tag_region", "eu-west"},
                                                     {"breadcrumb_1", "2026-01-04T05:10:00.124Z error io: read failed"},
                                                     {"sentry[release]", "(none)"}},
                                                    {},
                                                    "attachment_app.log"},
                                           FormCase{"BugsnagGetsNoAttachment",
                                                    "bugsnag/minidump/",
                                                    L"--upload-service bugsnag",
                                                    0,
                                                    {{"release", "editor@3.1.4+build.7"}, {"user_id", "(none)"}},
                                                    {"user-77"},
                                                    ""}),
                         CaseName());

// The dump's context brings the environment "staging", as the Sentry row above shows, and the
// operator's "production" must replace it.
TEST_F(ZefrUploadReport, AnOperatorsAttributeStandsForTheContextsPartOfTheSameName) {
    const std::string token = Receiver::newToken();
    const std::wstring dump = uploadtest::writeReportDump(folder_.path(), 0);
    const auto result =
        run(L"--url " + receiver_.url(token, "200") + L" --attribute sentry[environment]=production " + quoted(dump));
    EXPECT_EQ(result.exitCode, 0u) << result.describe();
    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 1u);
    // Counted over the list of parts as received, because a lookup by name would show one value
    // even if both had been sent. Each match adds 1, so sending both would give 2.
    size_t environments = 0;
    for (const auto& field : received[0].fieldList) environments += field.first == "sentry[environment]";
    EXPECT_EQ(environments, 1u);
    EXPECT_EQ(value(received[0], "sentry[environment]"), "production");
}

TEST_F(ZefrUploadReport, AnAttachmentThatIsGoneLeavesTheDumpToGoAlone) {
    const std::string token = Receiver::newToken();
    const std::wstring dump = uploadtest::writeReportDump(folder_.path(), 0);
    // Cutting the four characters of ".dmp" gives the folder beside the dump that holds its
    // attachments.
    const std::wstring stem = dump.substr(0, dump.size() - 4);
    ASSERT_TRUE(DeleteFileW((stem + L"\\app.log").c_str()));
    const auto result = run(L"--url " + receiver_.url(token, "200") + L" " + quoted(dump));
    EXPECT_EQ(result.exitCode, 0u) << result.describe();
    // Error 2 is the Windows code for a file that was not found: the folder is still there and
    // just the file is gone. The loss is reported on the error output, yet the run still ends with
    // 0.
    EXPECT_NE(result.errors.find("attachment not sent: app.log: error 2"), std::string::npos) << result.errors;
    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].files.empty());
}

// A first answer that holds the dump back, then a second that lets it go.
struct ConsentCase {
    const char* name;
    uint32_t flags;         // what the dump recorded
    const wchar_t* first;   // the first run's --consent, or empty
    // The reason that follows "waiting for consent: " in the output.
    const char* firstLine;  // what it prints for the dump
    // Empty where the answer recorded in the dump is enough by itself.
    const wchar_t* second;  // the second run's
};

class ZefrUploadConsent : public ZefrUploadReport, public ::testing::WithParamInterface<ConsentCase> {};

// Withheld: nothing sent, the dump and its attachment kept, the state says
// it waits; given later: sent once, and not again.
TEST_P(ZefrUploadConsent, NothingGoesWithoutItAndWhatWaitedGoesOnceWhenGiven) {
    const ConsentCase c = GetParam();
    const std::string token = Receiver::newToken();
    const std::wstring dump = uploadtest::writeReportDump(folder_.path(), c.flags);
    // Read before any run, so that both the kept file and the upload are compared with the dump as
    // first written.
    const std::vector<uint8_t> bytes = zefr_test::readFileBytes(dump);
    const std::wstring url = L"--url " + receiver_.url(token, "200") + L" ";

    // The second round starts from the waiting state that the first one left on disk, and must
    // come to the same result.
    for (int i = 0; i < 2; ++i) {
        const auto withheld = run(url + c.first + L" " + quoted(dump));
        EXPECT_EQ(withheld.exitCode, 1u) << withheld.describe();
        EXPECT_NE(withheld.output.find(ZEFR::toUtf8(dump) + ": waiting for consent: " + c.firstLine), std::string::npos)
            << withheld.output;
        // Looks at all requests, not just the accepted ones, so an upload that was begun and
        // turned down would count too.
        EXPECT_TRUE(receiver_.requests(token).empty()) << "nothing reaches the service without consent";
        const auto state = ZEFR::readUploadState(dump);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->status, ZEFR::UploadStatus::WaitingForConsent);
        // Waiting is not an attempt: the count is still 0 after the second round.
        EXPECT_EQ(state->attempts, 0u);
        EXPECT_EQ(zefr_test::readFileBytes(dump), bytes) << "the dump stays as it was";
        EXPECT_TRUE(zefr_test::fileExists(dump.substr(0, dump.size() - 4) + L"\\app.log"));
    }

    // In the GivenThenRefusedNow row this run has no --consent, so the consent recorded in the
    // dump applies again: the earlier refusal held just for the runs that were given it.
    const auto given = run(url + c.second + L" " + quoted(dump));
    EXPECT_EQ(given.exitCode, 0u) << given.describe();
    EXPECT_NE(given.output.find(ZEFR::toUtf8(dump) + ": sent, event "), std::string::npos) << given.output;
    const auto again = run(url + c.second + L" " + quoted(dump));
    EXPECT_NE(again.output.find(": already sent, event "), std::string::npos) << again.output;
    // The total over all four runs: two withheld, one sent, and one that found the dump already
    // sent.
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, bytes);
    EXPECT_EQ(received[0].files.size(), 1u);
    EXPECT_EQ(ZEFR::readUploadState(dump)->status, ZEFR::UploadStatus::Sent);
}

// Together the rows show that --consent outranks the dump's record in both directions: "given"
// releases a dump recorded as refused, and "refused" holds one recorded as given.
INSTANTIATE_TEST_SUITE_P(
    Answers, ZefrUploadConsent,
    ::testing::Values(ConsentCase{"AskedAndNotAnswered", ZEFR_CONTEXT_CONSENT_REQUIRED, L"",
                                  "the host asks the user's consent, and none was given", L"--consent given"},
                      ConsentCase{"RefusedWhenWritten", ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_REFUSED,
                                  L"", "the user refused consent when the dump was written", L"--consent given"},
                      ConsentCase{"GivenThenRefusedNow", ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_GIVEN,
                                  L"--consent refused", "consent refused by --consent refused", L""}),
    CaseName());

// The refused bit without the required bit does not hold a dump back, whereas RefusedWhenWritten,
// which sets both, waits.
TEST_F(ZefrUploadReport, ADumpWhoseHostAskedNoConsentGoesAsBefore) {
    const std::string token = Receiver::newToken();
    const std::wstring dump = uploadtest::writeReportDump(folder_.path(), ZEFR_CONTEXT_CONSENT_REFUSED);
    const auto result = run(L"--url " + receiver_.url(token, "200") + L" " + quoted(dump));
    EXPECT_EQ(result.exitCode, 0u) << result.describe();
    EXPECT_EQ(receiver_.accepted(token).size(), 1u);
}

// --folder walks the handler directories of a dump directory; a pause the
// service asks for holds the rest of the run and the next runs, which ask
// the service nothing until it ends.
TEST_F(ZefrUploadReport, AFolderRunHonoursThePauseTheServiceAskedForAcrossRuns) {
    const std::string token = Receiver::newToken();
    const std::wstring dumps = folder_.file(L"dumps");
    ASSERT_TRUE(CreateDirectoryW(dumps.c_str(), nullptr));
    const std::wstring handler = dumps + L"\\" + uploadtest::newDumpId();
    const std::wstring first = uploadtest::writeReportDump(handler, 0);
    const std::wstring second = uploadtest::writeReportDump(handler, 0);
    // Both runs use this same text, and so the same token, which lets the request count below span
    // them.
    const std::wstring arguments = L"--url " + receiver_.url(token, "429r3600") + L" --folder " + quoted(dumps);
    auto result = run(arguments);
    EXPECT_EQ(result.exitCode, 1u) << result.describe();
    // Either dump may be taken first, so these two messages are not tied to a path: one dump meets
    // the 429 and the other is skipped.
    EXPECT_NE(result.output.find(": not sent: HTTP 429"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(": skipped: the service is not to be asked before "), std::string::npos)
        << result.output;
    // Two dumps but one request: the pause already holds within the run that received it.
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
    // A later run, as at the host's next start: nothing asked of the service.
    result = run(arguments);
    EXPECT_EQ(result.exitCode, 1u) << result.describe();
    // Now both paths can be named, since the dump that met the 429 is skipped this time as well.
    for (const std::wstring& dump : {first, second})
        EXPECT_NE(result.output.find(ZEFR::toUtf8(dump) + ": skipped: "), std::string::npos) << result.output;
    // Still the single request of the first run, so the later run sent none.
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
    EXPECT_EQ(result.output.find(kSecretKey), std::string::npos);
}

}  // namespace
