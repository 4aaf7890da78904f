// What a dump's report becomes in an upload, without the network: the
// report streams read back from a dump (whole, cut short, crafted), the form
// each service gets them in, what the host did not allow left out, the
// consent rule, the framing of further file parts, and the state and pause
// kept between runs. The dumps are built here with the header's layouts.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/MinidumpBuilder.h"
#include "tests/support/ReportStreamBuilder.h"
#include "tests/support/TemporaryDirectory.h"
#include "upload/Consent.h"
#include "upload/DumpReport.h"
#include "upload/MultipartBody.h"
#include "upload/ReportFormParts.h"
#include "upload/SavedPause.h"
#include "upload/UploadState.h"
#include "upload/UploadUrl.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.h"

using namespace ZEFR;
using velmor::lumo::osdep::UniqueHandle;

namespace {

// 2026-01-04 05:10:00.123 UTC as a FILETIME.
const uint64_t kCrumbTime = 134119770001230000ull;

// The two flags that let personal data go. Neither asks for consent, so a dump with just these is
// not held back.
const uint32_t kEveryPermission = ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_SEND_BREADCRUMBS;

// The minidump format's MiscInfoStream: its size, the flag that marks the process id as valid, and
// the id. The size must match what is written, 3 * 4 + 12 = 24 bytes.
std::vector<uint8_t> miscInfo(uint32_t processId) {
    return zefr_test::Record().u32(24).u32(1).u32(processId).zeros(12).bytes();
}

// A dump with every report stream of a known content.
zefr_test::MinidumpBuilder fullReport(uint32_t flags) {
    zefr_test::MinidumpBuilder dump;
    dump.addStream(15, miscInfo(4242));
    dump.addStream(ZEFR_STREAM_APPLICATION_INFORMATION, zefr_test::applicationInformationStream(L"Editor", L"3.1"));
    // Beside an ordinary tag there is one whose key no form field may carry and one whose value
    // holds a line break. The reader returns all three; it is contextFormParts() that drops the
    // second and turns the third's value into "a b".
    dump.addStream(ZEFR_STREAM_CONTEXT,
                   zefr_test::contextStream(flags, L"staging", L"editor@3.1.4", L"user-77",
                                            {{L"region", L"eu-west"}, {L"bad key!", L"dropped"}, {L"gpu", L"a\nb"}}));
    // FILETIME counts steps of 100 ns, so 10000 more is one millisecond: the second breadcrumb is
    // expected at .124 where the first is at .123.
    dump.addStream(ZEFR_STREAM_BREADCRUMBS,
                   zefr_test::breadcrumbsStream({{kCrumbTime, ZEFR_BREADCRUMB_INFO, L"ui", L"opened a file"},
                                                 {kCrumbTime + 10000, ZEFR_BREADCRUMB_ERROR, L"io", L"read failed"}}));
    // One attachment that was copied and one that failed with error 5, recorded without a name, so
    // that both outcomes are read back.
    dump.addStream(ZEFR_STREAM_ATTACHMENTS,
                   zefr_test::attachmentsStream({{120, ZEFR_ATTACHMENT_COPIED, 0, L"app.log", L"C:\\app\\app.log"},
                                                 {0, ZEFR_ATTACHMENT_FAILED, 5, L"", L"C:\\app\\locked.db"}}));
    return dump;
}

// Writes the dump and reads its report back through an open handle.
DumpReport reportOf(const std::vector<uint8_t>& bytes) {
    // Declared before the handle, so the handle is closed before the folder is cleaned up. The
    // report outlives both and must hold its own data.
    zefr_test::TemporaryDirectory folder;
    const std::wstring path = folder.file(L"report.dmp");
    zefr_test::writeFileBytes(path, bytes);
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(static_cast<bool>(file));
    DumpReport report = readDumpReport(file.get());
    // Left at its start, where the upload streams it from.
    LARGE_INTEGER position = {}, zero = {};
    // A move by zero from the current place changes nothing and only tells the position.
    SetFilePointerEx(file.get(), zero, &position, FILE_CURRENT);
    EXPECT_EQ(position.QuadPart, 0);
    return report;
}

std::map<std::string, std::string> byName(const FormParts& parts) {
    std::map<std::string, std::string> values;
    for (const FormPart& part : parts) {
        // A map would quietly keep one of two parts with the same name, so a repeat is made a
        // failure before the value is stored.
        EXPECT_EQ(values.count(part.name), 0u) << "twice: " << part.name;
        values[part.name] = part.value;
    }
    return values;
}

TEST(DumpReport, ReadsEveryReportStream) {
    const DumpReport report = reportOf(fullReport(kEveryPermission).build());
    EXPECT_TRUE(report.isMinidump);
    EXPECT_EQ(report.processId, 4242u);
    ASSERT_NE(report.application, nullptr);
    EXPECT_STREQ(report.application->text32, L"Editor");
    ASSERT_TRUE(report.context.has_value());
    EXPECT_EQ(report.context->flags, kEveryPermission);
    EXPECT_EQ(report.context->environment, L"staging");
    EXPECT_EQ(report.context->release, L"editor@3.1.4");
    EXPECT_EQ(report.context->userId, L"user-77");
    // ASSERT rather than EXPECT, as the next line indexes the list. The count is 3 because the tag
    // with the unusable key is still there at this stage.
    ASSERT_EQ(report.context->tags.size(), 3u);
    EXPECT_EQ(report.context->tags[0].key, L"region");
    ASSERT_EQ(report.breadcrumbs.size(), 2u);
    EXPECT_EQ(report.breadcrumbs[1].message, L"read failed");
    EXPECT_EQ(report.breadcrumbs[1].level, ZEFR_BREADCRUMB_ERROR);
    ASSERT_EQ(report.attachments.size(), 2u);
    EXPECT_EQ(report.attachments[0].name, L"app.log");
    EXPECT_EQ(report.attachments[0].size, 120u);
    EXPECT_EQ(report.attachments[1].outcome, ZEFR_ATTACHMENT_FAILED);
    // A failed attachment is something the dump reports, not a problem in reading it, so the list
    // stays empty.
    EXPECT_TRUE(report.problems.empty());
}

// Streams cut short or crafted give what lies within them and a problem
// line, never a read beyond them; a context without its flags waits for
// consent.
TEST(DumpReport, TakesWhatLiesWithinACutOrCraftedStream) {
    // A whole, valid stream that the cases below cut or alter, so that each differs from it in one
    // respect.
    const std::vector<uint8_t> context = zefr_test::contextStream(0, L"prod", L"r1", L"", {{L"k", L"v"}});
    std::vector<uint8_t> manyTags = context;
    // The flags lie in bytes 8 to 11 and the tag count follows at 12, low byte first. The reader
    // must hold the 200 against the 32 places the record has; one of them is filled, so one tag is
    // expected.
    manyTags[12] = 200;  // tagCount beyond the record
    std::vector<uint8_t> crumbs = zefr_test::breadcrumbsStream({{kCrumbTime, 1, L"c", L"m"}});
    std::vector<uint8_t> crumbsCountHuge = crumbs;
    // The count starts at byte 8, low byte first. Its fourth byte stays 0, so it becomes
    // 0x00FFFFFF, or 16777215 entries, where a single one follows.
    crumbsCountHuge[8] = 0xFF;
    crumbsCountHuge[9] = 0xFF;
    crumbsCountHuge[10] = 0xFF;
    std::vector<uint8_t> crumbsZeroEntry = crumbs;
    // With a size of 0 a reader would step from entry to entry without moving on, so the header
    // must be refused and no entry taken.
    std::memset(crumbsZeroEntry.data() + 12, 0, 4);  // entrySize 0
    // A field without its NUL is taken to the field's end.
    std::vector<uint8_t> noNul = context;
    // The environment field starts at byte 16 and is 128 bytes long, 64 UTF-16 units. Only the low
    // bytes are written, the high ones being 0 already, so the field becomes 64 times x with no
    // NUL left.
    for (size_t i = 16; i < 16 + 128; i += 2) noNul[i] = 'x';
    // The cuts are chosen by what they leave: 900 bytes keep the texts but not the tags, 12 end
    // just behind the flags, and 10 split the flags themselves. In that last case nobody can tell
    // what the host asked, so the flags must read as consent required. A null environment marks
    // the case that expects the 64 x.
    const struct {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> content;
        size_t tags;
        size_t breadcrumbs;
        const char* problem;  // in the problems; empty: none
        uint32_t flags;
        const wchar_t* environment;
    } cases[] = {
        {"a whole context", ZEFR_STREAM_CONTEXT, context, 1, 0, "", 0, L"prod"},
        {"a context cut in its tags", ZEFR_STREAM_CONTEXT, std::vector<uint8_t>(context.begin(), context.begin() + 900),
         0, 0, "shorter than its layout", 0, L"prod"},
        {"a context of its flags alone", ZEFR_STREAM_CONTEXT,
         std::vector<uint8_t>(context.begin(), context.begin() + 12), 0, 0, "shorter than its layout", 0, L""},
        {"a context without its flags", ZEFR_STREAM_CONTEXT,
         std::vector<uint8_t>(context.begin(), context.begin() + 10), 0, 0, "waiting for consent",
         ZEFR_CONTEXT_CONSENT_REQUIRED, L""},
        {"more tags named than there", ZEFR_STREAM_CONTEXT, manyTags, 1, 0, "200 tags named, 32 there", 0, L"prod"},
        {"a text without its NUL", ZEFR_STREAM_CONTEXT, noNul, 1, 0, "", 0, nullptr},
        {"breadcrumbs whole", ZEFR_STREAM_BREADCRUMBS, crumbs, 0, 1, "", 0, L""},
        {"breadcrumbs counting far more", ZEFR_STREAM_BREADCRUMBS, crumbsCountHuge, 0, 1, "entries named, 1 there", 0,
         L""},
        {"breadcrumbs of entry size 0", ZEFR_STREAM_BREADCRUMBS, crumbsZeroEntry, 0, 0, "a damaged header", 0, L""},
        {"breadcrumbs shorter than a header", ZEFR_STREAM_BREADCRUMBS, std::vector<uint8_t>(8, 0), 0, 0,
         "shorter than its header", 0, L""},
        {"a short application record", ZEFR_STREAM_APPLICATION_INFORMATION, std::vector<uint8_t>(100, 0), 0, 0,
         "shorter than its layout", 0, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zefr_test::MinidumpBuilder dump;
        dump.addStream(c.type, c.content);
        const DumpReport report = reportOf(dump.build());
        std::string problems;
        for (const std::string& problem : report.problems) problems += problem + "\n";
        // An empty text is a demand of its own: the stream must be read without any problem line,
        // so a needless complaint fails too.
        if (*c.problem) {
            EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
        } else {
            EXPECT_EQ(problems, "");
        }
        EXPECT_EQ(report.breadcrumbs.size(), c.breadcrumbs);
        // The other streams leave no context to look at, and the ASSERT below would end the whole
        // test at the first of them.
        if (c.type != ZEFR_STREAM_CONTEXT) continue;
        // Even a cut context must be present: a report without one counts as not asking for
        // consent, and the dump would go.
        ASSERT_TRUE(report.context.has_value());
        EXPECT_EQ(report.context->tags.size(), c.tags);
        EXPECT_EQ(report.context->flags, c.flags);
        if (c.environment != nullptr) {
            EXPECT_EQ(report.context->environment, c.environment);
        } else {
            EXPECT_EQ(report.context->environment, std::wstring(64, L'x'));
        }
    }
    // A stream whose size runs past the end of the file is no stream read.
    zefr_test::MinidumpBuilder beyond;
    // The only stream in this dump, so its directory entry is the one patched below.
    beyond.addStream(ZEFR_STREAM_BREADCRUMBS, crumbs);
    std::vector<uint8_t> bytes = beyond.build();
    const uint32_t huge = 0x00F00000;
    // A directory entry is type, size and offset, 4 bytes each. The patch counts on this entry
    // being the last thing in the file, where the size starts 8 bytes from the end. 0x00F00000 is
    // 15728640, far more than the file holds.
    std::memcpy(bytes.data() + bytes.size() - 8, &huge, 4);
    const DumpReport report = reportOf(bytes);
    EXPECT_TRUE(report.breadcrumbs.empty());
    // Exactly one problem, and it names the stream by its type number in hexadecimal.
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_NE(report.problems[0].find("0x47670005: cannot be read"), std::string::npos) << report.problems[0];
    // No minidump at all: an empty report.
    EXPECT_FALSE(reportOf(std::vector<uint8_t>(64, 0x5A)).isMinidump);
}

// The maps are compared whole, so a part too many fails like a missing one. That is how the
// dropped tag is checked: "bad key!" appears in neither expected map.
TEST(ReportFormParts, SentryGetsItsDocumentedFieldsTheOthersPlainOnes) {
    const DumpReport report = reportOf(fullReport(kEveryPermission).build());
    const std::map<std::string, std::string> sentry = byName(contextFormParts(UploadService::Sentry, report));
    const std::map<std::string, std::string> expectedSentry = {
        {"sentry[environment]", "staging"},
        {"sentry[release]", "editor@3.1.4"},
        {"sentry[user][id]", "user-77"},
        {"sentry[tags][region]", "eu-west"},
        {"sentry[tags][gpu]", "a b"},
        {"sentry[breadcrumbs][0][timestamp]", "2026-01-04T05:10:00.123Z"},
        {"sentry[breadcrumbs][0][level]", "info"},
        {"sentry[breadcrumbs][0][category]", "ui"},
        {"sentry[breadcrumbs][0][message]", "opened a file"},
        {"sentry[breadcrumbs][1][timestamp]", "2026-01-04T05:10:00.124Z"},
        {"sentry[breadcrumbs][1][level]", "error"},
        {"sentry[breadcrumbs][1][category]", "io"},
        {"sentry[breadcrumbs][1][message]", "read failed"},
    };
    EXPECT_EQ(sentry, expectedSentry);
    // The other services get flat names, and each breadcrumb as one line of time, level, category
    // and message instead of four fields.
    const std::map<std::string, std::string> expectedOthers = {
        {"environment", "staging"},
        {"release", "editor@3.1.4"},
        {"user_id", "user-77"},
        {"tag_region", "eu-west"},
        {"tag_gpu", "a b"},
        {"breadcrumb_0", "2026-01-04T05:10:00.123Z info ui: opened a file"},
        {"breadcrumb_1", "2026-01-04T05:10:00.124Z error io: read failed"},
    };
    for (UploadService service : {UploadService::Generic, UploadService::Backtrace, UploadService::Bugsnag})
        EXPECT_EQ(byName(contextFormParts(service, report)), expectedOthers) << serviceName(service);
    // The record's parts take no service: product, version and process id have the same names
    // everywhere.
    const std::map<std::string, std::string> record = byName(recordFormParts(report));
    EXPECT_EQ(record,
              (std::map<std::string, std::string>{{"product", "Editor"}, {"version", "3.1"}, {"process_id", "4242"}}));
}

// Each permission is tried alone, so one that let the other's data through would show. The last
// case adds both consent flags, which must not change what the parts hold.
TEST(ReportFormParts, WhatTheHostDidNotAllowNeverBecomesAPart) {
    const struct {
        uint32_t flags;
        bool userId;
        bool breadcrumbs;
    } cases[] = {
        {0, false, false},
        {ZEFR_CONTEXT_SEND_USER_ID, true, false},
        {ZEFR_CONTEXT_SEND_BREADCRUMBS, false, true},
        {kEveryPermission | ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_GIVEN, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const DumpReport report = reportOf(fullReport(c.flags).build());
        for (UploadService service : {UploadService::Sentry, UploadService::Generic}) {
            std::string all;
            // Names and values are joined into one text, so data that slipped into an unexpected
            // field, or into a name, is found as well.
            for (const FormPart& part : contextFormParts(service, report)) all += part.name + "=" + part.value + "\n";
            EXPECT_EQ(all.find("user-77") != std::string::npos, c.userId) << all;
            EXPECT_EQ(all.find("read failed") != std::string::npos, c.breadcrumbs) << all;
            // The time is looked for apart from the message, as a breadcrumb's timestamp could
            // stay behind when its text was left out.
            EXPECT_EQ(all.find("2026-01-04") != std::string::npos, c.breadcrumbs) << all;
            // Always there: what the host set for every report.
            EXPECT_NE(all.find("staging"), std::string::npos) << all;
        }
    }
}

// Three of the seven entries go. A copy that was cut short still counts as a copy, while a failed
// one has nothing to send. The other three have names that would lead elsewhere on Windows: out of
// the folder through "..", to the device nul, or to an alternate stream behind the colon.
TEST(ReportFormParts, AttachmentsThatGoAreCopiesOfAPlainName) {
    zefr_test::MinidumpBuilder dump;
    dump.addStream(ZEFR_STREAM_ATTACHMENTS,
                   zefr_test::attachmentsStream({{10, ZEFR_ATTACHMENT_COPIED, 0, L"app.log", L"C:\\a\\app.log"},
                                                 {20, ZEFR_ATTACHMENT_CUT_SHORT, 0, L"big trace.etl", L"C:\\a\\b"},
                                                 {0, ZEFR_ATTACHMENT_FAILED, 5, L"locked.db", L"C:\\a\\locked.db"},
                                                 {5, ZEFR_ATTACHMENT_COPIED, 0, L"..\\..\\secret", L"C:\\x"},
                                                 {5, ZEFR_ATTACHMENT_COPIED, 0, L"nul.txt", L"C:\\x"},
                                                 {5, ZEFR_ATTACHMENT_COPIED, 0, L"app.log:stream", L"C:\\x"},
                                                 {5, ZEFR_ATTACHMENT_COPIED, 0, L"app log", L"C:\\x"}}));
    const DumpReport report = reportOf(dump.build());
    // The parts keep the order of the stream, so "app log", the seventh entry, becomes the third
    // part.
    const std::vector<AttachmentPart> parts = attachmentParts(UploadService::Sentry, report);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, L"app.log");
    EXPECT_EQ(parts[0].fieldName, "attachment_app.log");
    EXPECT_EQ(parts[0].fileName, "app.log");
    EXPECT_EQ(parts[0].recordedSize, 10u);
    EXPECT_EQ(parts[1].name, L"big trace.etl");
    // Only the name sent is rewritten, with the space made an underscore; the part's own name
    // above keeps it as recorded.
    EXPECT_EQ(parts[1].fileName, "big_trace.etl");
    // "app log" and "app.log" stay two parts.
    EXPECT_EQ(parts[2].fileName, "app_log");
    // The list depends on the service too: for the same report Backtrace gets the three and
    // Bugsnag none.
    EXPECT_EQ(attachmentParts(UploadService::Backtrace, report).size(), 3u);
    EXPECT_TRUE(attachmentParts(UploadService::Bugsnag, report).empty());
    EXPECT_EQ(attachmentFolderName(L"0123abcd-4567-89ef-0123-456789abcdef.dmp"),
              L"0123abcd-4567-89ef-0123-456789abcdef");
    // A name that is not a dump id with .dmp has no attachment folder, which an empty text says.
    EXPECT_EQ(attachmentFolderName(L"notes.txt"), L"");
}

TEST(MultipartBody, FramesFurtherFilePartsAfterTheDump) {
    // Only names and sizes go in: no file is opened, so the 1000, 120 and 7 bytes need not exist.
    // The third part's names hold a quote and a path, which must not reach a header.
    const MultipartBody body({{"product", "zefr"}}, "d.dmp", 1000,
                             {{"attachment_app.log", "app.log", 120}, {"bad\"field", "..\\x", 7}});
    const std::string b = body.boundary();
    ASSERT_EQ(body.files().size(), 3u);
    // The dump is the first of the files, and what stands before it is the body's head, so walking
    // files() covers the head as well.
    EXPECT_EQ(body.files()[0].before, body.head());
    EXPECT_EQ(body.files()[0].size, 1000u);
    // The leading line break ends the bytes of the part before; without it the boundary would run
    // on from the file's content and not be recognised.
    EXPECT_EQ(body.files()[1].before, "\r\n--" + b +
                                          "\r\nContent-Disposition: form-data; name=\"attachment_app.log\"; "
                                          "filename=\"app.log\"\r\nContent-Type: application/octet-stream\r\n\r\n");
    EXPECT_EQ(body.files()[1].size, 120u);
    // A name that could break the framing is replaced, never sent as given.
    EXPECT_NE(body.files()[2].before.find("name=\"attachment\"; filename=\"attachment.bin\""), std::string::npos);
    // The length is the framing before each file, the files' 1000 + 120 + 7 = 1127 bytes, and the
    // tail. HTTP announces it ahead of the body, so a byte too many or too few would spoil the
    // request.
    EXPECT_EQ(body.contentLength(), body.head().size() + 1000 + body.files()[1].before.size() + 120 +
                                        body.files()[2].before.size() + 7 + body.tail().size());
}

// The table fixes which answer wins. Without a context or without the flag that asks, the dump
// goes whatever else was said. Once asked, an answer given since beats the recorded one in both
// directions, and of two recorded answers the refusal counts.
TEST(Consent, ADumpThatAsksForItGoesOnlyWithConsent) {
    const LaterConsent none;
    const LaterConsent given{ConsentAnswer::Given, "--consent given"};
    const LaterConsent refused{ConsentAnswer::Refused, "the machine's UploadConsent value"};
    const uint32_t asked = ZEFR_CONTEXT_CONSENT_REQUIRED;
    const struct {
        const char* name;
        bool hasContext;
        uint32_t flags;
        LaterConsent later;
        bool send;
        const char* reason;
    } cases[] = {
        {"no context", false, 0, refused, true, ""},
        {"not asked", true, 0, none, true, ""},
        {"not asked, refused since", true, ZEFR_CONTEXT_CONSENT_REFUSED, refused, true, ""},
        {"asked, no answer", true, asked, none, false, "none was given"},
        {"asked and given", true, asked | ZEFR_CONTEXT_CONSENT_GIVEN, none, true, ""},
        {"asked, given since", true, asked, given, true, ""},
        {"asked and refused", true, asked | ZEFR_CONTEXT_CONSENT_REFUSED, none, false, "refused consent when"},
        {"asked and refused, given since", true, asked | ZEFR_CONTEXT_CONSENT_REFUSED, given, true, ""},
        {"asked and given, refused since", true, asked | ZEFR_CONTEXT_CONSENT_GIVEN, refused, false,
         "refused by the machine's UploadConsent value"},
        {"both recorded", true, asked | ZEFR_CONTEXT_CONSENT_GIVEN | ZEFR_CONTEXT_CONSENT_REFUSED, none, false,
         "refused consent when"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand instead of read from a file: the decision needs the context alone, and a
        // report left without one stands for a dump of another kind.
        DumpReport report;
        if (c.hasContext) {
            report.context = ReportContext();
            report.context->flags = c.flags;
        }
        const ConsentDecision decision = decideConsent(report, c.later);
        EXPECT_EQ(decision.send, c.send);
        // The reason belongs to a dump that is held, so where the table has none it must be empty,
        // not merely different.
        if (*c.reason) {
            EXPECT_NE(decision.reason.find(c.reason), std::string::npos) << decision.reason;
        } else {
            EXPECT_EQ(decision.reason, "");
        }
    }
    // Of two answers given since, a refusal wins.
    EXPECT_EQ(combineConsent(given, refused).answer, ConsentAnswer::Refused);
    // Asked again the other way round, so the result cannot depend on which source is named first.
    EXPECT_EQ(combineConsent(refused, given).answer, ConsentAnswer::Refused);
    EXPECT_EQ(combineConsent(none, given).answer, ConsentAnswer::Given);
    EXPECT_EQ(combineConsent(none, none).answer, ConsentAnswer::None);
}

TEST(UploadState, WaitingForConsentIsAStateOfItsOwnStillToSend) {
    zefr_test::TemporaryDirectory folder;
    // The dump itself is not written: the state has a file of its own, whose path follows from the
    // dump's.
    const std::wstring dump = folder.file(L"0123abcd-4567-89ef-0123-456789abcdef.dmp");
    UploadState state;
    state.status = UploadStatus::WaitingForConsent;
    state.answer = "the host asks the user's consent, and none was given";
    ASSERT_TRUE(writeUploadState(dump, state));
    const std::vector<uint8_t> bytes = zefr_test::readFileBytes(uploadStatePath(dump));
    // Checked in the raw bytes and not just through the reader, as a writer and a reader that were
    // wrong in the same way would still agree.
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("status=waiting-for-consent\r\n"), std::string::npos);
    const auto back = readUploadState(dump);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->status, UploadStatus::WaitingForConsent);
    // Waiting counts with Queued as still to send, so a later run takes the dump up again; Failed
    // and Sent are final.
    EXPECT_TRUE(isStillToSend(back->status));
    EXPECT_TRUE(isStillToSend(UploadStatus::Queued));
    EXPECT_FALSE(isStillToSend(UploadStatus::Failed));
    EXPECT_FALSE(isStillToSend(UploadStatus::Sent));
}

TEST(SavedPause, IsKeptForTheEndpointWithinADay) {
    zefr_test::TemporaryDirectory folder;
    const auto url = UploadUrl::parse(L"http://127.0.0.1:9/api/1/minidump/?sentry_key=5ec4e7c0ffee");
    // Differs from the first URL only in the project number, 2 for 1, so host, port and key cannot
    // be what tells the pauses apart.
    const auto other = UploadUrl::parse(L"http://127.0.0.1:9/api/2/minidump/?sentry_key=5ec4e7c0ffee");
    const SavedPause pause(folder.file(L"state"), *url);
    // Nothing was saved yet, and 0 stands for no pause.
    EXPECT_EQ(pause.untilMs(), 0u);
    const uint64_t hour = currentTimeMs() + 60 * 60 * 1000;
    ASSERT_TRUE(pause.save(hour));
    // Read through a new object, so the time must come from the file and not from the one that
    // saved it. An hour is below the bound and comes back unchanged.
    EXPECT_EQ(SavedPause(folder.file(L"state"), *url).untilMs(), hour);
    EXPECT_EQ(SavedPause(folder.file(L"state"), *other).untilMs(), 0u);
    // The key is no part of the file's name nor of its text.
    EXPECT_EQ(pause.path().find(L"5ec4e7c0ffee"), std::wstring::npos);
    // A pause of a year is held for a day at most.
    ASSERT_TRUE(pause.save(currentTimeMs() + 365ull * 24 * 60 * 60 * 1000));
    // Read before the bound's own clock reading, which must not come first.
    const uint64_t held = pause.untilMs();
    // A day is 86400000 ms. The bound is checked with <= because the clock may have moved on since
    // the pause was read.
    EXPECT_LE(held, currentTimeMs() + 24ull * 60 * 60 * 1000);
    // One that has passed is no pause, and its file goes.
    ASSERT_TRUE(pause.save(currentTimeMs() - 1));
    // This call also deletes the outdated file, so it has to come before the look at the disk
    // below.
    EXPECT_EQ(pause.untilMs(), 0u);
    EXPECT_EQ(GetFileAttributesW(pause.path().c_str()), INVALID_FILE_ATTRIBUTES);
    // With no state folder there is nowhere to keep a pause, and the answer is the same 0 as for
    // none.
    EXPECT_EQ(SavedPause(L"", *url).untilMs(), 0u);
}

}  // namespace
