// The upload engine's parts that need no network: URLs and their masking, the
// multipart framing, the verdicts and delays, the state files and the form
// parts taken from a client's records.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"
#include "upload/ClientFormParts.h"
#include "upload/UploadCommandLine.h"
#include "upload/DumpSender.h"
#include "upload/MultipartBody.h"
#include "upload/PrivateFolder.h"
#include "upload/QueueIndex.h"
#include "upload/RetryPolicy.h"
#include "upload/UploadService.h"
#include "upload/UploadState.h"
#include "upload/UploadUrl.h"
#include "upload/UsersDumps.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace ZEFR;

namespace {

// One accepted URL with the parts parse() must take from it. The masked text is the whole URL as
// it may be shown, so it repeats scheme, host and path but not the key.
struct UrlCase {
    const wchar_t* text;
    bool secure;
    const wchar_t* host;
    INTERNET_PORT port;
    const wchar_t* pathAndQuery;
    const wchar_t* masked;
};

// The scheme is matched without regard to case and shown in lower case, a missing port becomes 443
// or 80, an empty path becomes "/" and a fragment is dropped. Masking hides query values but
// leaves their names. An empty value stays empty, as in "x=", while a query field without "=" is
// hidden whole, so "?token" is shown as "?****". In the path, the segments hidden here mix letters
// and digits; "team" and "456" do not and stay.
const UrlCase kGoodUrls[] = {
    {L"http://127.0.0.1:8080/api/1/minidump/?sentry_key=0123456789abcdef", false, L"127.0.0.1", 8080,
     L"/api/1/minidump/?sentry_key=0123456789abcdef", L"http://127.0.0.1:8080/api/1/minidump/?sentry_key=****"},
    {L"HTTPS://o1.ingest.example.com/api/42/minidump/?sentry_key=abc&x=", true, L"o1.ingest.example.com", 443,
     L"/api/42/minidump/?sentry_key=abc&x=", L"https://o1.ingest.example.com/api/42/minidump/?sentry_key=****&x="},
    {L"http://localhost", false, L"localhost", 80, L"/", L"http://localhost/"},
    {L"http://localhost?token#frag", false, L"localhost", 80, L"/?token", L"http://localhost/?****"},
    // A key in the path, as some services take it.
    {L"https://submit.example.com/team/8f14e45fceea167a5a36dedd4bea2543/minidump", true, L"submit.example.com", 443,
     L"/team/8f14e45fceea167a5a36dedd4bea2543/minidump", L"https://submit.example.com/team/****/minidump"},
    // A short one too; words and a project number stay.
    {L"https://submit.example.com/u1/k3y9x/api/456/minidump/", true, L"submit.example.com", 443,
     L"/u1/k3y9x/api/456/minidump/", L"https://submit.example.com/****/****/api/456/minidump/"},
};

TEST(UploadUrl, ParsesAndMasksTheKey) {
    for (const UrlCase& c : kGoodUrls) {
        SCOPED_TRACE(zefr_test::narrowText(c.text));
        const auto url = UploadUrl::parse(c.text);
        // The checks below dereference the optional, so a failed parse has to end the test here.
        // That also skips the URLs after it.
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->secure(), c.secure);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->pathAndQuery(), c.pathAndQuery);
        EXPECT_EQ(url->masked(), c.masked);
    }
}

TEST(UploadUrl, RefusesWhatItCannotSendSafely) {
    // Each entry breaks one rule: empty text, a foreign scheme, no scheme, no host, user
    // information before the host, port 0, a port above 65535, a letter in the port, a space in
    // the host, a space in the path and a character outside ASCII.
    const wchar_t* bad[] = {
        L"",
        L"ftp://example.com/",
        L"example.com/api",
        L"http://",
        L"http://key@example.com/api",
        L"http://example.com:0/",
        L"http://example.com:70000/",
        L"http://example.com:8a/",
        L"http://exa mple.com/",
        L"http://example.com/a b",
        L"http://example.com/\x00e9",
    };
    for (const wchar_t* text : bad) {
        SCOPED_TRACE(zefr_test::narrowText(text));
        // A fresh string for each URL, so that a reason left by the one before cannot satisfy the
        // check below.
        std::wstring reason;
        EXPECT_FALSE(UploadUrl::parse(text, &reason).has_value());
        EXPECT_FALSE(reason.empty());
    }
}

TEST(UploadUrl, MasksItsSecretsInAnyText) {
    // This URL holds a key-like path segment and a key that is percent-encoded: "ab%2Bc/d" decodes
    // to "ab+c/d". Both spellings must be found in foreign text.
    const auto url = UploadUrl::parse(L"http://127.0.0.1:9/t/k3y9x/api/1/minidump/?sentry_key=ab%2Bc/d&env=prod");
    ASSERT_TRUE(url.has_value());
    // In the echoed request line, "k3y9x" and both query values turn into "****", the
    // environment's too, while "t", "api" and the project number stay readable. The second text
    // holds only the decoded key, so a search for the raw spelling alone would miss it.
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        // The service echoes the request line, decodes the key, or both.
        {"bad request: POST /t/k3y9x/api/1/minidump/?sentry_key=ab%2Bc/d&env=prod HTTP/1.1",
         "bad request: POST /t/****/api/1/minidump/?sentry_key=****&env=**** HTTP/1.1"},
        {"unknown key ab+c/d", "unknown key ****"},
        {"nothing secret here", "nothing secret here"},
    };
    for (const auto& c : cases) EXPECT_EQ(url->maskSecrets(c.text), c.masked) << c.text;
}

TEST(MultipartBody, FramesThePartsAroundTheFile) {
    // A quote in a part's name would end the quoted name in its header early, so that part is left
    // out altogether. Line breaks in a value are harmless to the framing and go through unchanged,
    // because only the boundary ends a part.
    const FormParts parts = {{"product", "zefr"}, {"bad\"name", "dropped"}, {"note", "two\r\nlines"}};
    // The body is given the file's name and size, not its bytes. It only builds what goes before
    // and after them.
    const MultipartBody body(parts, "0123abcd-4567-89ef-0123-456789abcdef.dmp", 1000);
    // The boundary differs from body to body, so the expected text has to be built from this
    // one's.
    const std::string b = body.boundary();
    // The file part comes last and the head ends with its blank line, so the file's bytes can
    // follow at once. The line break after the file is in the tail, since it belongs to the
    // closing boundary and not to the file.
    EXPECT_EQ(body.head(), "--" + b + "\r\nContent-Disposition: form-data; name=\"product\"\r\n\r\nzefr\r\n" + "--" +
                               b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\ntwo\r\nlines\r\n" + "--" +
                               b + "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; " +
                               "filename=\"0123abcd-4567-89ef-0123-456789abcdef.dmp\"\r\n" +
                               "Content-Type: application/octet-stream\r\n\r\n");
    EXPECT_EQ(body.tail(), "\r\n--" + b + "--\r\n");
    // The length is announced before the bytes are sent, so it must be exactly head, file and tail
    // together, here with 1000 for the file.
    EXPECT_EQ(body.contentLength(), body.head().size() + 1000 + body.tail().size());
    EXPECT_EQ(body.contentTypeHeader(),
              L"Content-Type: multipart/form-data; boundary=" + std::wstring(b.begin(), b.end()));
    // Each body has a boundary of its own.
    EXPECT_NE(MultipartBody(parts, "a.dmp", 1).boundary(), b);
}

TEST(MultipartBody, FileNamesThatAreNotPlainAreReplaced) {
    // These names have a parent directory, a quote, nothing at all, a leading dot and a slash.
    // Each is swapped for the fixed name "minidump.dmp" rather than repaired, and the part itself
    // is still sent.
    for (const char* name : {"..\\evil.dmp", "a\"b.dmp", "", ".hidden.dmp", "dir/x.dmp"}) {
        const MultipartBody body({}, name, 0);
        EXPECT_NE(body.head().find("filename=\"minidump.dmp\""), std::string::npos) << name;
    }
}

TEST(RetryPolicy, JudgesAnswers) {
    // Any 2xx here counts as sent. 429 and the 5xx answers may pass with time and are retried,
    // while other 4xx answers would come again for the same dump. Redirects are not followed, so
    // they are final too. Status 0 means that no HTTP answer came.
    const struct {
        DWORD status;
        UploadVerdict verdict;
    } cases[] = {
        {200, UploadVerdict::Sent},     {201, UploadVerdict::Sent},     {299, UploadVerdict::Sent},
        {400, UploadVerdict::Rejected}, {401, UploadVerdict::Rejected}, {413, UploadVerdict::Rejected},
        {429, UploadVerdict::Retry},    {500, UploadVerdict::Retry},    {503, UploadVerdict::Retry},
        {301, UploadVerdict::Rejected}, {302, UploadVerdict::Rejected}, {307, UploadVerdict::Rejected},
        {0, UploadVerdict::Retry},
    };
    for (const auto& c : cases) {
        HttpAnswer answer;
        answer.status = c.status;
        // Only the case without a status carries an error; 12029 is WinHTTP's code for a failed
        // connection.
        answer.error = c.status == 0 ? 12029 : 0;
        EXPECT_EQ(judgeAnswer(answer), c.verdict) << c.status;
    }
    // This also leaves the status at its default, like a failed connection, but trying again
    // cannot make the file smaller. The error code therefore has to be looked at before a missing
    // status is taken as a reason to retry.
    HttpAnswer tooLarge;
    tooLarge.error = ERROR_FILE_TOO_LARGE;
    EXPECT_EQ(judgeAnswer(tooLarge), UploadVerdict::Rejected);
}

TEST(RetryPolicy, BacksOffExponentiallyWithJitterUpToTheCap) {
    RetryPolicy policy(100, 1000);
    // The ceiling doubles from the first argument up to the second: 100, 200, 400, 800, and then
    // 1000 in place of 1600. Index 0 belongs to attempt 1, as attempts are counted from 1.
    const uint64_t ceilings[] = {100, 200, 400, 800, 1000, 1000, 1000};
    bool varied = false;
    for (unsigned attempts = 1; attempts <= 7; ++attempts) {
        const uint64_t ceiling = ceilings[attempts - 1];
        uint64_t first = policy.backoffMs(attempts);
        // The delay is random between half the ceiling and the ceiling, for attempt 3 between 200
        // and 400. Many draws test both bounds, and one draw that differs from the first is enough
        // to show that there is jitter.
        for (int i = 0; i < 50; ++i) {
            const uint64_t delay = policy.backoffMs(attempts);
            EXPECT_GE(delay, ceiling / 2) << attempts;
            EXPECT_LE(delay, ceiling) << attempts;
            varied = varied || delay != first;
        }
    }
    EXPECT_TRUE(varied);
    // Doubling this many times would overflow 64 bits, so a large count has to end at the cap and
    // not wrap round.
    EXPECT_LE(policy.backoffMs(1000), 1000u);
}

TEST(RetryPolicy, RetryAfterCountsFor429And503Only) {
    // The cap of 20 ms is far below the 7 seconds in the answer. A result of 7000 can thus only
    // come from the service's own delay, which the cap must not shorten.
    RetryPolicy policy(10, 20);
    HttpAnswer answer;
    answer.retryAfterSeconds = 7;
    for (DWORD status : {429u, 503u}) {
        answer.status = status;
        EXPECT_EQ(policy.delayMs(answer, 1), 7000u) << status;
    }
    // The 7 seconds are still set, but for a 500 they are ignored and the ordinary backoff
    // applies.
    answer.status = 500;
    EXPECT_LE(policy.delayMs(answer, 1), 20u);
    answer.status = 429;
    // A 429 that names no delay falls back to the backoff as well.
    answer.retryAfterSeconds.reset();
    EXPECT_LE(policy.delayMs(answer, 1), 20u);
}

TEST(RetryPolicy, HonoursTheRateLimitsOfAMinidumpUpload) {
    // Commas separate the limits, and each begins with its seconds and then its categories, split
    // by semicolons. No category means the limit covers everything. Limits on transactions alone
    // do not concern a dump, and the longest of those that do wins: 30 and 90 give 90. Fractions
    // round up, so 2.5 gives 3; huge values stop at one day, and a limit without a number is
    // skipped.
    const struct {
        const char* header;
        std::optional<uint64_t> seconds;
    } cases[] = {
        {"", std::nullopt},
        {"60::organization", 60},
        {"60:error:project", 60},
        {"30:attachment;transaction:key, 90:error:project", 90},
        {"120:transaction:organization", std::nullopt},
        {"120:transaction:organization, 5:default;error:key:quota", 5},
        {"2.5::key", 3},
        {"999999999::organization", 24 * 60 * 60},
        {"soon:error:key", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rateLimitSeconds(c.header), c.seconds) << c.header;
}

TEST(EndpointPause, PausesTheEndpointOnceForWhatTheServiceSaysOrWhenItDoesNotAnswer) {
    RetryPolicy policy(1000, 8000);
    // The time is passed in as a plain number, so the pauses can be checked without waiting.
    const uint64_t now = 1000000;
    struct Case {
        DWORD status;
        DWORD error;
        std::optional<uint64_t> retryAfter;
        const char* rateLimits;
        uint64_t atLeastMs;
        uint64_t atMostMs;
    };
    // A delay named by the service is kept exactly, even when it comes with a 200 as a rate limit.
    // A 429 without one, or no answer at all, gives the first backoff, which is 500 to 1000 ms for
    // this policy. A 400, a plain 500 or a file that is too large concerns one dump, so the
    // endpoint stays open to others.
    const Case cases[] = {
        {429, 0, 7, "", 7000, 7000},
        {503, 0, 7, "", 7000, 7000},
        {200, 0, std::nullopt, "60:error:key", 60000, 60000},
        {429, 0, std::nullopt, "", 500, 1000},
        {0, 12029, std::nullopt, "", 500, 1000},
        {0, 10060, std::nullopt, "", 500, 1000},
        {500, 0, std::nullopt, "", 0, 0},
        {400, 0, std::nullopt, "", 0, 0},
        {0, ERROR_FILE_TOO_LARGE, std::nullopt, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.error));
        EndpointPause pause;
        HttpAnswer answer;
        answer.status = c.status;
        answer.error = c.error;
        answer.retryAfterSeconds = c.retryAfter;
        answer.rateLimits = c.rateLimits;
        pause.record(answer, policy, now);
        // Without a pause the end may lie before now, and the unsigned subtraction would wrap to a
        // huge number.
        const uint64_t paused = pause.untilMs() > now ? pause.untilMs() - now : 0;
        EXPECT_GE(paused, c.atLeastMs);
        EXPECT_LE(paused, c.atMostMs);
        // Only a failure to get an answer makes the endpoint unreachable. A file that is too large
        // has no status either, but says nothing about the endpoint.
        EXPECT_EQ(pause.unreachable(), c.status == 0 && c.error != ERROR_FILE_TOO_LARGE);
    }
    // Each further attempt that gets no answer doubles the one pause; an answer ends it.
    EndpointPause pause;
    HttpAnswer refused;
    refused.error = 12029;
    for (int i = 0; i < 4; ++i) pause.record(refused, policy, now);
    // Four failures raise the ceiling through 1000, 2000 and 4000 to 8000, and jitter takes away
    // at most half, so 4000 is the least the last pause can be.
    EXPECT_GE(pause.untilMs() - now, 4000u);
    HttpAnswer answered;
    answered.status = 500;
    // Even a 500 shows that the endpoint answers again.
    pause.record(answered, policy, now);
    EXPECT_FALSE(pause.unreachable());
}

TEST(DumpSender, DescribesAnswersAndReadsTheEventIdTheWayEachServiceGivesIt) {
    HttpAnswer answer;
    answer.status = 400;
    answer.body = "bad\ninput";
    // The line break in the body becomes a space, which keeps the description on one line.
    EXPECT_EQ(describeAnswer(answer), "HTTP 400: bad input");
    // The same answer is used again, so the body from above is still set. A redirect is described
    // by its target instead.
    answer.status = 301;
    answer.location = "https://elsewhere.example.com/x";
    EXPECT_EQ(describeAnswer(answer), "HTTP 301 redirect to https://elsewhere.example.com/x, not followed");
    // With status 0 the error decides, although body and location are still filled in.
    answer.status = 0;
    answer.error = 12029;
    EXPECT_EQ(describeAnswer(answer), "error 12029 (cannot connect)");
    answer.error = 10060;
    EXPECT_EQ(describeAnswer(answer), "error 10060 (timed out)");
    answer.error = 5;
    EXPECT_EQ(describeAnswer(answer), "error 5");

    // The id may be the trimmed body, a JSON "id" or "_rxid", or a response header, depending on
    // the service. Generic accepts each of these forms, prefers the header to a body that is just
    // "OK", and otherwise takes the body's text. There the carriage return and the line feed each
    // become a space, hence the two spaces in the last id.
    const struct {
        UploadService service;
        const char* body;
        const char* header;
        const char* id;
    } cases[] = {
        {UploadService::Sentry, "4f2c0e1d9b\r\n", "", "4f2c0e1d9b"},
        {UploadService::Sentry, "{\"id\":\"4f2c0e1d9b\"}", "", "4f2c0e1d9b"},
        {UploadService::Bugsnag, "OK", "6a7b8c", "6a7b8c"},
        {UploadService::Backtrace, "{\"response\":\"ok\",\"_rxid\":\"0b1c2d\"}", "", "0b1c2d"},
        {UploadService::Generic, "{\"id\": \"4f2c0e1d9b\"}", "", "4f2c0e1d9b"},
        {UploadService::Generic, "{\"_rxid\":\"0b1c2d\"}", "", "0b1c2d"},
        {UploadService::Generic, "OK", "6a7b8c", "6a7b8c"},
        {UploadService::Generic, "line\r\nbreak", "", "line  break"},
    };
    for (const auto& c : cases) {
        HttpAnswer ok;
        ok.status = 200;
        ok.body = c.body;
        ok.eventIdHeader = c.header;
        EXPECT_EQ(eventIdOfAnswer(c.service, ok), c.id) << serviceName(c.service) << " " << c.body;
    }
}

TEST(UploadService, IsToldByTheUrlOrGivenAndSetsCompression) {
    // Without a given service, a minidump path with a sentry_key is taken for Sentry, but the same
    // host with a store path is only Generic. The service's default turns gzip on for Sentry and
    // off for the other two it is tried with; an explicit choice overrides it in either direction.
    const struct {
        const wchar_t* url;
        std::optional<UploadService> given;
        UploadCompression compression;
        UploadService service;
        bool gzip;
    } cases[] = {
        {L"https://o1.ingest.example.com/api/42/minidump/?sentry_key=k", std::nullopt,
         UploadCompression::ServiceDefault, UploadService::Sentry, true},
        {L"https://o1.ingest.example.com/api/42/minidump/?sentry_key=k", std::nullopt, UploadCompression::None,
         UploadService::Sentry, false},
        {L"https://o1.ingest.example.com/api/42/store/?sentry_key=k", std::nullopt, UploadCompression::ServiceDefault,
         UploadService::Generic, false},
        {L"https://notify.example.com/minidump?api_key=k", UploadService::Bugsnag, UploadCompression::ServiceDefault,
         UploadService::Bugsnag, false},
        {L"https://submit.example.com/u/t/minidump", UploadService::Backtrace, UploadCompression::Gzip,
         UploadService::Backtrace, true},
    };
    for (const auto& c : cases) {
        const UploadTarget target = UploadTarget::of(*UploadUrl::parse(c.url), c.given, c.compression);
        EXPECT_EQ(target.service, c.service) << zefr_test::narrowText(c.url);
        EXPECT_EQ(target.gzip, c.gzip) << zefr_test::narrowText(c.url);
    }
    EXPECT_EQ(parseUploadService(L"backtrace"), UploadService::Backtrace);
    // Names must match exactly, capitals included.
    EXPECT_FALSE(parseUploadService(L"Sentry").has_value());
    EXPECT_EQ(parseUploadCompression(L"none"), UploadCompression::None);
    EXPECT_FALSE(parseUploadCompression(L"zip").has_value());
}

TEST(UploadService, SentryGetsTheDumpIdAsEventIdAndEachClientsRelease) {
    const UploadTarget sentry = UploadTarget::of(*UploadUrl::parse(L"http://127.0.0.1:9/api/1/minidump/?sentry_key=k"),
                                                 std::nullopt, UploadCompression::ServiceDefault);
    // The id mixes upper and lower case on purpose: the event id must come out in lower case and
    // without hyphens, as 32 digits.
    const std::wstring dump = L"C:\\dumps\\h\\0123ABCD-4567-89ef-0123-456789abcdef.dmp";
    const FormParts client = {{"product", "editor"}, {"version", "3.1"}};
    // The fallback text is one that no part here has as its value, so a part that is absent can be
    // told from one that is empty.
    auto value = [](const FormParts& parts, const std::string& name) -> std::string {
        for (const FormPart& part : parts) {
            if (part.name == name) return part.value;
        }
        return "<missing>";
    };
    // The server's own parts and the client's go in separately. The release is put together from
    // the client's product and version, joined by "@".
    const FormParts parts = uploadFormParts(sentry, {{"sentry[environment]", "prod"}}, client, dump);
    EXPECT_EQ(value(parts, "sentry[event_id]"), "0123abcd456789ef0123456789abcdef");
    EXPECT_EQ(value(parts, "sentry[release]"), "editor@3.1");
    EXPECT_EQ(value(parts, "sentry[environment]"), "prod");
    // A server-wide release wins; without a version there is none of the client's.
    EXPECT_EQ(value(uploadFormParts(sentry, {{"sentry[release]", "all@1"}}, client, dump), "sentry[release]"), "all@1");
    EXPECT_EQ(value(uploadFormParts(sentry, {}, {{"product", "editor"}}, dump), "sentry[release]"), "<missing>");
    // A file name that is no dump id gives no event id; other services get neither part.
    EXPECT_EQ(value(uploadFormParts(sentry, {}, client, L"C:\\x\\copy.dmp"), "sentry[event_id]"), "<missing>");
    const UploadTarget generic =
        UploadTarget::of(*UploadUrl::parse(L"http://127.0.0.1:9/upload"), std::nullopt, UploadCompression::None);
    // Only the client's product and version remain.
    EXPECT_EQ(uploadFormParts(generic, {}, client, dump).size(), 2u);
    // The last digit is a "g", so this is no hexadecimal id. The next name has a proper id but
    // does not end in ".dmp", which keeps a state file from passing for a dump.
    EXPECT_EQ(dumpIdDigits(L"0123abcd-4567-89ef-0123-456789abcdeg.dmp"), "");
    EXPECT_EQ(dumpIdDigits(L"0123abcd-4567-89ef-0123-456789abcdef.dmp.upload"), "");
}

TEST(UploadState, RoundTripsThroughAHiddenFileBesideTheDump) {
    zefr_test::TemporaryDirectory folder;
    const std::wstring dump = folder.file(L"0123abcd-4567-89ef-0123-456789abcdef.dmp");
    EXPECT_FALSE(readUploadState(dump).has_value());
    UploadState state;
    state.status = UploadStatus::Failed;
    state.attempts = 3;
    // This value does not fit in 32 bits, so a narrower type on the way to the file or back would
    // show.
    state.nextAttemptMs = 1798000000123ull;
    state.maskedUrl = "http://127.0.0.1:1/api/?sentry_key=****";
    // The backslash before the "t" must not come back as a tab, and the line break must not split
    // the entry, as the state file is made of lines.
    state.answer = "HTTP 400: no\\thanks\r\nat all";
    state.eventId = "e1";
    // These parts try a line break in a value, an empty value and a value with "=" in it, which
    // must not be taken for the end of the name.
    state.parts = {{"product", "zefr\nhost"}, {"version", ""}, {"sentry[environment]", "a=b"}};
    ASSERT_TRUE(writeUploadState(dump, state));

    const std::wstring statePath = uploadStatePath(dump);
    EXPECT_EQ(statePath, folder.file(L".0123abcd-4567-89ef-0123-456789abcdef.dmp.upload"));
    EXPECT_EQ(dumpPathOfStateFile(statePath), dump);
    // For a missing file the call returns a value with every bit set, which would pass this test
    // too. The read further down is what proves that the file exists.
    EXPECT_NE(GetFileAttributesW(statePath.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    // No ".new" file may be left over once the write has succeeded.
    EXPECT_EQ(GetFileAttributesW((statePath + L".new").c_str()), INVALID_FILE_ATTRIBUTES);

    const auto back = readUploadState(dump);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->status, UploadStatus::Failed);
    EXPECT_EQ(back->attempts, 3u);
    EXPECT_EQ(back->nextAttemptMs, state.nextAttemptMs);
    EXPECT_EQ(back->maskedUrl, state.maskedUrl);
    EXPECT_EQ(back->answer, state.answer);
    EXPECT_EQ(back->eventId, "e1");
    ASSERT_EQ(back->parts.size(), 3u);
    EXPECT_EQ(back->parts[0].value, "zefr\nhost");
    EXPECT_EQ(back->parts[2].name, "sentry[environment]");
    EXPECT_EQ(back->parts[2].value, "a=b");

    // Replacing keeps one file with the new content.
    state.status = UploadStatus::Sent;
    // This write meets a file that already exists and is hidden, and must still replace it.
    ASSERT_TRUE(writeUploadState(dump, state));
    EXPECT_EQ(readUploadState(dump)->status, UploadStatus::Sent);
}

TEST(UploadState, ADamagedFileIsToldApartFromAMissingOne) {
    zefr_test::TemporaryDirectory folder;
    const std::wstring dump = folder.file(L"x.dmp");
    EXPECT_EQ(readUploadStateFile(uploadStatePath(dump)).kind, StateFileKind::Missing);
    const std::string good = "zefr-upload-state 1\r\nstatus=sent\r\nattempts=1\r\n";
    // The problem texts are compared exactly. A status cut short is "a bad status", while a file
    // that ends after its header has "no status". The oversized text begins like a good file and
    // is refused for its length alone, 46 bytes over the limit. The NUL case needs its explicit
    // length, since a string built from the literal would otherwise stop at the NUL: 21 for the
    // header line, 11 for the status, the NUL and the carriage return make 34.
    const struct {
        const char* kind;
        std::string text;
        const char* problem;
    } cases[] = {
        {"truncated in the header", "zefr-upl", "no state header"},
        {"truncated in the status", "zefr-upload-state 1\r\nstatus=se", "a bad status"},
        {"empty", "", "empty"},
        {"garbage", "\x8f\x03garbage\xff\r\n", "no state header"},
        {"over 256 KB", good + std::string(256 * 1024, 'x'), "larger than 256 KB"},
        {"header only", "zefr-upload-state 1\r\n", "no status"},
        {"unknown version", "zefr-upload-state 9\r\nstatus=sent\r\n", "an unknown version"},
        {"bad status", "zefr-upload-state 1\r\nstatus=maybe\r\n", "a bad status"},
        {"a NUL byte", std::string("zefr-upload-state 1\r\nstatus=sent\0\r\n", 34), "a NUL byte"},
        {"a UTF-8 BOM", "\xEF\xBB\xBF" + good, "no state header"},
        {"no header", "status=sent\r\n", "no state header"},
    };
    for (const auto& c : cases) {
        zefr_test::writeFileBytes(uploadStatePath(dump), std::vector<uint8_t>(c.text.begin(), c.text.end()));
        const StateFileRead read = readUploadStateFile(uploadStatePath(dump));
        EXPECT_EQ(read.kind, StateFileKind::Damaged) << c.kind;
        EXPECT_EQ(read.problem, c.problem) << c.kind;
        // The shorter call gives nothing for a damaged file, just as for a missing one, so a
        // caller that must tell them apart needs readUploadStateFile.
        EXPECT_FALSE(readUploadState(dump).has_value()) << c.kind;
    }
    zefr_test::writeFileBytes(uploadStatePath(dump), std::vector<uint8_t>(good.begin(), good.end()));
    EXPECT_EQ(readUploadStateFile(uploadStatePath(dump)).kind, StateFileKind::Good);
    EXPECT_FALSE(isUploadStateFileName(L"x.dmp"));
    // There is no dump name between the dot and the ending.
    EXPECT_FALSE(isUploadStateFileName(L".upload"));
    EXPECT_TRUE(isUploadStateFileName(L".x.dmp.upload"));
}

TEST(UploadStateStore, OneHolderOfADumpsLockAtATime) {
    zefr_test::TemporaryDirectory folder;
    const UploadStateStore store(folder.file(L"own"));
    const std::wstring dump = folder.file(L"x.dmp");
    {
        // The lock is held until this object goes out of scope at the closing brace. A second
        // request inside the block reports Busy instead of waiting, and another dump's lock is not
        // affected.
        const DumpLock first = store.lock(dump);
        EXPECT_EQ(first.outcome(), DumpLock::Outcome::Held);
        EXPECT_EQ(store.lock(dump).outcome(), DumpLock::Outcome::Busy);
        EXPECT_EQ(store.lock(folder.file(L"y.dmp")).outcome(), DumpLock::Outcome::Held);
    }
    // The lock from the block is gone by now. This one is a temporary and is released at the end
    // of the statement, before the check for a leftover file.
    EXPECT_EQ(store.lock(dump).outcome(), DumpLock::Outcome::Held);
    // The lock leaves no file behind.
    EXPECT_EQ(GetFileAttributesW((uploadStatePath(dump) + L".lock").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(UploadStateStore, StatesWhoseDumpIsGoneAreRemoved) {
    zefr_test::TemporaryDirectory folder;
    const UploadStateStore store(folder.file(L"own"));
    const std::wstring kept = folder.file(L"kept.dmp"), gone = folder.file(L"gone.dmp");
    // Only this dump gets a real file. The other has nothing but the state written below, which
    // makes that state an orphan.
    zefr_test::writeFileBytes(kept, std::vector<uint8_t>(10, 1));
    UploadState state;
    state.status = UploadStatus::Sent;
    // Writing a state does not need the dump to exist, and here it must land beside the dump.
    for (const std::wstring& dump : {kept, gone}) ASSERT_EQ(store.write(dump, state), UploadStateStore::Where::Beside);
    const auto removed = store.removeOrphans(folder.path());
    ASSERT_EQ(removed.size(), 1u);
    // The list names the dumps that are gone, not the state files that were deleted.
    EXPECT_EQ(removed[0], gone);
    EXPECT_EQ(store.read(gone).kind, StateFileKind::Missing);
    EXPECT_EQ(store.read(kept).kind, StateFileKind::Good);
}

// Who besides the uploader's own user, LocalSystem and the administrators
// may change its folder for other users' dumps. Made-up users in descriptors
// in hand: Wine keeps no descriptor on files.
TEST(UploadPrivateFolder, IsRefusedWhereAnyoneElseMayChangeIt) {
    struct Case {
        const wchar_t* sddl;
        const char* refusedFor;  // in the reason; null: accepted
    };
    // The uploader's own user is S-1-5-21-1-2-3-500 here; 1001 is another.
    const Case cases[] = {
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", nullptr},
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-500)", nullptr},
        {L"O:S-1-5-21-1-2-3-500D:P(A;OICI;FA;;;S-1-5-21-1-2-3-500)", nullptr},
        // Reading, denials and whoever creates a file (the uploader itself) change nothing.
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FR;;;S-1-5-21-1-2-3-1001)(A;OICI;0x1200a9;;;WD)", nullptr},
        {L"O:SYD:P(D;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)", nullptr},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)", nullptr},
        // The owner may always change the access list.
        {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)", "its owner S-1-5-21-1-2-3-1001"},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", "S-1-5-21-1-2-3-1001 may change it"},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;0x2;;;S-1-5-21-1-2-3-1001)", "S-1-5-21-1-2-3-1001 may change it"},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;SD;;;S-1-5-21-1-2-3-1001)", "S-1-5-21-1-2-3-1001 may change it"},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;WD;;;S-1-5-21-1-2-3-1001)", "S-1-5-21-1-2-3-1001 may change it"},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FW;;;WD)", "S-1-1-0 may change it"},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FW;;;BU)", "S-1-5-32-545 may change it"},
        // Inherited only, it still reaches every state file made inside.
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICIIO;FA;;;S-1-5-21-1-2-3-1001)", "S-1-5-21-1-2-3-1001 may change it"},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CG)", "S-1-3-1 may change it"},
    };
    PSID own = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-21-1-2-3-500", &own));
    velmor::lumo::osdep::UniqueLocalMemory ownSid(own);
    for (const Case& c : cases) {
        SCOPED_TRACE(zefr_test::narrowText(c.sddl));
        PSECURITY_DESCRIPTOR raw = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &raw, nullptr));
        velmor::lumo::osdep::UniqueLocalMemory descriptor(raw);
        const std::string who = whoElseMayChange(raw, own);
        if (c.refusedFor == nullptr) {
            EXPECT_EQ(who, "");
        } else {
            EXPECT_NE(who.find(c.refusedFor), std::string::npos) << who;
        }
    }
    // No access list at all: everyone may do anything.
    SECURITY_DESCRIPTOR open = {};
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&open, own, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    EXPECT_NE(whoElseMayChange(&open, own).find("no access list"), std::string::npos);
}

TEST(UploadPrivateFolder, IsMadeAndEverythingInsideGoesThroughItsHandle) {
    zefr_test::TemporaryDirectory root;
    const std::wstring path = root.file(L"index-folder\\upload-users");
    PrivateFolder folder;
    ASSERT_EQ(folder.open(path), "");
    EXPECT_TRUE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_EQ(folder.replace(L"a.upload", "first"), 0u);
    ASSERT_EQ(folder.replace(L"a.upload", "second"), 0u);
    EXPECT_EQ(folder.read(L"a.upload", 100, nullptr).value_or(""), "second");
    EXPECT_EQ(zefr_test::readFileBytes(path + L"\\a.upload"), (std::vector<uint8_t>{'s', 'e', 'c', 'o', 'n', 'd'}));
    EXPECT_FALSE(zefr_test::fileExists(path + L"\\a.upload.new"));
    DWORD error = 0;
    EXPECT_FALSE(folder.read(L"a.upload", 3, &error).has_value());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
    EXPECT_FALSE(folder.read(L"none.upload", 100, &error).has_value());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Single names only: nothing leaves the folder.
    EXPECT_NE(folder.replace(L"..\\out.upload", "x"), 0u);
    EXPECT_FALSE(zefr_test::fileExists(root.file(L"index-folder\\out.upload")));
    EXPECT_EQ(folder.namesEndingWith(L".upload"), std::vector<std::wstring>{L"a.upload"});
    {
        const DumpLock held = folder.lock(L"a.upload.lock");
        EXPECT_EQ(held.outcome(), DumpLock::Outcome::Held);
        EXPECT_EQ(folder.lock(L"a.upload.lock").outcome(), DumpLock::Outcome::Busy);
    }
    EXPECT_EQ(folder.lock(L"a.upload.lock").outcome(), DumpLock::Outcome::Held);
    EXPECT_FALSE(zefr_test::fileExists(path + L"\\a.upload.lock"));
    EXPECT_EQ(folder.remove(L"a.upload"), 0u);
    EXPECT_TRUE(folder.namesEndingWith(L".upload").empty());
    // Made already, it is checked and taken again.
    PrivateFolder again;
    EXPECT_EQ(again.open(path), "");
}

TEST(UploadUsersDump, OnlyADumpOfTheFolderItWasPlacedInIsTaken) {
    struct Case {
        const wchar_t* path;
        const wchar_t* user;
        const wchar_t* directory;
        const char* refusedFor;  // in the reason; null: taken
    };
    const Case cases[] = {
        {L"C:\\dumps\\app\\id\\1.dmp", L"S-1-5-21-1-2-3-1001", L"C:\\dumps\\app\\id", nullptr},
        {L"C:\\Dumps\\App\\1.DMP", L"S-1-5-21-1-2-3-1001", L"c:\\dumps\\app\\", nullptr},
        {L"D:\\1.dmp", L"S-1-5-21-1-2-3-1001", L"D:\\", nullptr},
        {L"C:\\dumps\\1.dmp", L"someone", L"C:\\dumps", "not a SID"},
        {L"C:\\dumps\\1.dmp", L"", L"C:\\dumps", "not a SID"},
        {L"dumps\\1.dmp", L"S-1-5-21-1-2-3-1001", L"dumps", "its folder is not usable"},
        {L"C:\\dumps\\..\\1.dmp", L"S-1-5-21-1-2-3-1001", L"C:\\dumps\\..", "its folder is not usable"},
        {L"C:\\elsewhere\\1.dmp", L"S-1-5-21-1-2-3-1001", L"C:\\dumps", "does not lie in the folder"},
        {L"C:\\dumps\\sub\\1.dmp", L"S-1-5-21-1-2-3-1001", L"C:\\dumps", "does not lie in the folder"},
        {L"C:\\dumps\\notes.txt", L"S-1-5-21-1-2-3-1001", L"C:\\dumps", "<dump id>.dmp"},
        {L"C:\\dumps\\1.dmp:secret", L"S-1-5-21-1-2-3-1001", L"C:\\dumps", "<dump id>.dmp"},
        {L"C:\\dumps\\nul.dmp", L"S-1-5-21-1-2-3-1001", L"C:\\dumps", "<dump id>.dmp"},
        {L"C:\\dumps\\.dmp", L"S-1-5-21-1-2-3-1001", L"C:\\dumps", "<dump id>.dmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zefr_test::narrowText(c.path));
        UsersDump dump;
        const std::string problem = makeUsersDump(c.path, c.user, c.directory, dump);
        if (c.refusedFor == nullptr) {
            EXPECT_EQ(problem, "");
            EXPECT_EQ(_wcsicmp(dump.path().c_str(), c.path), 0);
        } else {
            EXPECT_NE(problem.find(c.refusedFor), std::string::npos) << problem;
        }
    }
}

// The list says which folders an earlier version wrote: those may be other
// users', and its reader then checks them before it walks them.
TEST(UploadQueueIndex, TellsAListOfAnEarlierVersion) {
    zefr_test::TemporaryDirectory folder;
    const std::wstring path = folder.file(L"queue.txt");
    const std::string earlier = zefr_test::narrowText(folder.path()) + "\r\n";
    zefr_test::writeFileBytes(path, std::vector<uint8_t>(earlier.begin(), earlier.end()));
    {
        QueueIndex index(path);
        EXPECT_TRUE(index.writtenByEarlierVersion());
        EXPECT_EQ(index.directories(), std::vector<std::wstring>{folder.path()});
        ASSERT_TRUE(index.replace({folder.path()}));
        EXPECT_FALSE(index.writtenByEarlierVersion());
        EXPECT_EQ(index.directories(), std::vector<std::wstring>{folder.path()});
    }
    DeleteFileW(path.c_str());
    QueueIndex fresh(path);
    EXPECT_FALSE(fresh.writtenByEarlierVersion());
    ASSERT_TRUE(fresh.add(folder.path()));
    EXPECT_FALSE(fresh.writtenByEarlierVersion());
    EXPECT_EQ(fresh.directories(), std::vector<std::wstring>{folder.path()});
}

TEST(ClientFormParts, TakesTheRecordsTextsWithinTheirFields) {
    // Zeroed, so a text that is not set below is empty and must give no part at all.
    static ZEFR_APPLICATION_INFORMATION application = {};
    // A product name that fills its field without a terminator stops there.
    for (wchar_t& c : application.text32) c = L'p';
    wcscpy(application.text552, L"1.0");
    // The accented letter must come out as the two UTF-8 bytes C3 A9.
    wcscpy(application.text12850, L"caf\x00e9");
    ZEFR_DUMP_REQUEST_INFORMATION request = {};
    request.kind = 3;
    request.code = 0xC0000005;
    const FormParts parts = clientFormParts(&application, &request, 4242);
    auto value = [&parts](const std::string& name) -> std::string {
        for (const FormPart& part : parts) {
            if (part.name == name) return part.value;
        }
        return "<missing>";
    };
    // All 260 characters of the field and nothing from the field after it.
    EXPECT_EQ(value("product"), std::string(260, 'p'));
    EXPECT_EQ(value("version"), "1.0");
    EXPECT_EQ(value("app_text12850"), "caf\xc3\xa9");
    EXPECT_EQ(value("app_text2600"), "<missing>");
    EXPECT_EQ(value("request_kind"), "3");
    // The kind is written in decimal, the code in hexadecimal with its prefix.
    EXPECT_EQ(value("request_code"), "0xC0000005");
    EXPECT_EQ(value("process_id"), "4242");
    // The cast chooses between the overloads for the full and the short record, which a bare
    // nullptr could not do. With neither record, only the process id is left.
    EXPECT_EQ(clientFormParts(static_cast<const ZEFR_APPLICATION_INFORMATION*>(nullptr), nullptr, 7).size(), 1u);
}

}  // namespace

namespace {

TEST(UploadCommandLine, TakesItsOwnOptionsAndRefusesBadValues) {
    struct Case {
        std::vector<std::wstring> arguments;
        bool taken;
        bool bad;
    };
    // An option with a bad or missing value is still taken, and the error text reports the
    // trouble; an option that is not its own is left alone without an error. The retry option
    // takes a base and, if wanted, a cap after a comma. A base of 0, a cap below the base as in
    // "5000,10", and trailing letters are refused.
    const Case cases[] = {
        {{L"--upload", L"http://127.0.0.1:9/api/?sentry_key=k"}, true, false},
        {{L"--upload", L"ftp://127.0.0.1/"}, true, true},
        {{L"--upload"}, true, true},
        {{L"--upload-attribute", L"sentry[environment]=prod"}, true, false},
        {{L"--upload-attribute", L"no value"}, true, true},
        {{L"--upload-queue", L"C:\\q.txt"}, true, false},
        {{L"--upload-retry-ms", L"100,2000"}, true, false},
        {{L"--upload-retry-ms", L"100"}, true, false},
        {{L"--upload-retry-ms", L"0"}, true, true},
        {{L"--upload-retry-ms", L"5000,10"}, true, true},
        {{L"--upload-retry-ms", L"1x"}, true, true},
        {{L"--level", L"7"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zefr_test::narrowText(c.arguments[0] + L" " + c.arguments.back()));
        UploadCommandLine line;
        size_t i = 0;
        std::wstring error;
        EXPECT_EQ(line.take(c.arguments, i, error), c.taken);
        EXPECT_EQ(!error.empty(), c.bad) << zefr_test::narrowText(error);
        if (c.taken && c.arguments.size() == 2) {
            // take() leaves the index on the option's value, not behind it, so the caller's loop
            // has to step on by one itself.
            EXPECT_EQ(i, 1u);
        }
    }
}

TEST(UploadCommandLine, MakesAnUploaderOnlyForAUrl) {
    UploadCommandLine line;
    EXPECT_FALSE(line.enabled());
    std::wstring error;
    // Without a URL there is no uploader, and the error says so.
    EXPECT_EQ(line.makeUploader(nullptr, error), nullptr);
    EXPECT_FALSE(error.empty());

    zefr_test::TemporaryDirectory folder;
    const std::vector<std::wstring> arguments = {L"--upload", L"http://127.0.0.1:9/api/?sentry_key=k",
                                                 L"--upload-queue", folder.file(L"queue.txt")};
    // Two calls cover the four arguments, because take() moves the index over each value and the
    // loop then steps to the next option.
    for (size_t i = 0; i < arguments.size(); ++i) ASSERT_TRUE(line.take(arguments, i, error));
    EXPECT_TRUE(line.enabled());
    // The text from the refused attempt above is still in here and would spoil the last check on
    // it.
    error.clear();
    EXPECT_NE(line.makeUploader([](UploadLogKind, const std::string&) {}, error), nullptr);
    EXPECT_TRUE(error.empty());
    // Only the end of the path is checked, as the folder in front of it depends on the machine and
    // the user.
    EXPECT_NE(defaultQueueIndexPath().find(L"\\zefrCrashServer\\upload-queue.txt"), std::wstring::npos);
}

}  // namespace

namespace {

TEST(ClientFormParts, TheShortRecordGivesTheSameParts) {
    ZEFR_APPLICATION_INFORMATION_SHORT application = {};
    wcscpy(application.text32, L"zefr_test_host");
    for (wchar_t& c : application.text552) c = L'9';  // no terminator in its 32 characters
    wcscpy(application.text2600, L"x");
    const FormParts parts = clientFormParts(&application, nullptr, 1);
    // Product, version, the one other text that is set and the process id; without a request
    // record there are no request parts. The count must hold before the parts are read by
    // position.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].value, "zefr_test_host");
    // Reading must stop at the field's 32 characters, a smaller limit than the full record's, and
    // not run on into the next text.
    EXPECT_EQ(parts[1].value, std::string(32, '9'));
    EXPECT_EQ(parts[2].name, "app_text2600");
    EXPECT_EQ(parts[3].name, "process_id");
}

}  // namespace
