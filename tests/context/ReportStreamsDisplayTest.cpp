// zefr-dumpinfo's reading and display of the report streams, on dumps built
// here in the public layouts: whole streams, missing ones, and ones that do
// not fit their layout, which are read as far as they fit and reported.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "tests/support/MinidumpBuilder.h"
#include "tools/dumpinfo/ReportStreams.h"
#include "tools/minidump/MinidumpFile.h"
#include "zefrInterface.h"

using zefr_test::MinidumpBuilder;

namespace {

// Turns a record into the bytes of a stream. A smaller size keeps only the front of the record, as
// 2120 does for a record of 21568 bytes, and a larger one fills up with zeros. The record is
// copied byte by byte, so it must be a plain structure without pointers to own.
template <class Record>
std::vector<uint8_t> bytesOf(const Record& record, size_t size = sizeof(Record)) {
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), &record, size < sizeof(Record) ? size : sizeof(Record));
    return bytes;
}

// One sample of each report stream, which tests use as it is or copy and then damage. All members
// start as zeros, so any text or number the constructor leaves alone reads as empty or 0.
struct BuiltStreams {
    ZEFR_APPLICATION_INFORMATION record = {};
    ZEFR_CONTEXT_STREAM context = {};
    // The count of 2 must match the array below, because the reader compares it with the entries
    // the stream really holds.
    ZEFR_BREADCRUMBS_STREAM breadcrumbsHeader = {16, 1, 2, sizeof(ZEFR_BREADCRUMB)};
    ZEFR_BREADCRUMB breadcrumbs[2] = {};
    ZEFR_ATTACHMENTS_STREAM attachmentsHeader = {16, 1, 2, sizeof(ZEFR_ATTACHMENT)};
    ZEFR_ATTACHMENT attachments[2] = {};

    BuiltStreams() {
        std::wcscpy(record.text32, L"demo");
        std::wcscpy(record.text552, L"3.1.4");
        std::wcscpy(record.text12850, L"a long text");
        record.value24 = 0xAABBCCDDEEFF0011ull;
        context.size = sizeof(context);
        context.version = 1;
        // The user id is left out of the permissions on purpose: the display then says that it was
        // not allowed to be sent instead of showing an empty text.
        context.flags = ZEFR_CONTEXT_SEND_BREADCRUMBS | ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_GIVEN;
        std::wcscpy(context.environment, L"prod");
        std::wcscpy(context.release, L"demo@3.1.4+77");
        context.tagCount = 2;
        std::wcscpy(context.tags[0].key, L"region");
        // The quotes here and the line break in the second tag make the display escape them, in
        // one way for text and in another for JSON.
        std::wcscpy(context.tags[0].value, L"eu \"west\"");
        std::wcscpy(context.tags[1].key, L"line");
        std::wcscpy(context.tags[1].value, L"one\ntwo");
        breadcrumbs[0].time = 134435304001230000ull;  // 2027-01-04 10:00:00.123 UTC
        breadcrumbs[0].level = ZEFR_BREADCRUMB_WARNING;
        std::wcscpy(breadcrumbs[0].category, L"net");
        std::wcscpy(breadcrumbs[0].message, L"retrying");
        // A level without a name, and a time left at 0: the display falls back to the number and
        // shows the first moment of 1601.
        breadcrumbs[1].level = 9;
        std::wcscpy(breadcrumbs[1].message, L"odd level");
        // The outcome stays 0, which the display shows as copied.
        attachments[0].size = 12;
        std::wcscpy(attachments[0].name, L"1-app.log");
        std::wcscpy(attachments[0].source, L"C:\\logs\\app.log");
        attachments[1].outcome = ZEFR_ATTACHMENT_FAILED;
        attachments[1].error = 5;
        std::wcscpy(attachments[1].name, L"2-secret.log");
        std::wcscpy(attachments[1].source, L"C:\\logs\\secret.log");
    }

    // Lays the stream out as the reader expects it: the header, then the entries one after another
    // without gaps.
    std::vector<uint8_t> breadcrumbsBytes() const {
        std::vector<uint8_t> bytes = bytesOf(breadcrumbsHeader);
        for (const ZEFR_BREADCRUMB& breadcrumb : breadcrumbs) {
            std::vector<uint8_t> entry = bytesOf(breadcrumb);
            bytes.insert(bytes.end(), entry.begin(), entry.end());
        }
        return bytes;
    }
    std::vector<uint8_t> attachmentsBytes() const {
        std::vector<uint8_t> bytes = bytesOf(attachmentsHeader);
        for (const ZEFR_ATTACHMENT& attachment : attachments) {
            std::vector<uint8_t> entry = bytesOf(attachment);
            bytes.insert(bytes.end(), entry.begin(), entry.end());
        }
        return bytes;
    }
};

// Goes through a whole dump image instead of handing over the structures, so finding a stream in
// the directory is tested too. The image stays alive in file until the streams have been read from
// it.
dumpinfo::ReportStreams readBuilt(const MinidumpBuilder& builder) {
    std::vector<uint8_t> file = builder.build();
    minidump::MinidumpFile dump = minidump::parseMinidump(file.data(), file.size());
    return dumpinfo::readReportStreams(dump);
}

TEST(ReportStreamsDisplay, ShowsEveryStreamItFinds) {
    BuiltStreams built;
    MinidumpBuilder builder;
    builder.addStream(ZEFR_STREAM_APPLICATION_INFORMATION, bytesOf(built.record));
    builder.addStream(ZEFR_STREAM_CONTEXT, bytesOf(built.context));
    builder.addStream(ZEFR_STREAM_BREADCRUMBS, built.breadcrumbsBytes());
    builder.addStream(ZEFR_STREAM_ATTACHMENTS, built.attachmentsBytes());
    dumpinfo::ReportStreams streams = readBuilt(builder);
    EXPECT_TRUE(streams.problems.empty());

    const std::string text = dumpinfo::formatReportStreamsText(streams);
    // Pieces that must occur somewhere in the text; their order among each other is not checked. A
    // piece of several lines also pins that those lines follow one another.
    const char* const lines[] = {
        "Application record stream (0x47670003)\n  product            \"demo\"\n  version            \"3.1.4\"\n",
        "  text12850          \"a long text\"\n",
        "  value24            0xaabbccddeeff0011\n",
        "  environment        \"prod\"\n  release            \"demo@3.1.4+77\"\n",
        "  user id            (not allowed to be sent, not written)\n",
        "  flags              0x32 (breadcrumbs may be sent, consent required, consent given)\n",
        "    \"region\" = \"eu \\x22west\\x22\"\n",
        "    \"line\" = \"one\\x0atwo\"\n",
        "  2027-01-04 10:00:00.123 UTC  warning  net           \"retrying\"\n",
        "  1601-01-01 00:00:00.000 UTC  level 9                \"odd level\"\n",
        "  \"1-app.log\"  copied  12 bytes  from \"C:\\logs\\app.log\"\n",
        "  \"2-secret.log\"  failed  0 bytes  error 5  from \"C:\\logs\\secret.log\"\n",
    };
    for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in:\n" << text;
    // All four streams are there, so the mark for a missing one must not appear.
    EXPECT_EQ(text.find("(none)"), std::string::npos) << text;

    const std::string json = dumpinfo::formatReportStreamsJsonMembers(streams);
    const char* const members[] = {
        ",\n  \"application\": {\"product\": \"demo\", \"version\": \"3.1.4\", \"texts\": {\"text32\": \"demo\"",
        "\"value24\": \"0xaabbccddeeff0011\"",
        "\"context\": {\"version\": 1, \"flags\": 50, \"environment\": \"prod\"",
        "{\"key\": \"region\", \"value\": \"eu \\\"west\\\"\"}",
        "{\"key\": \"line\", \"value\": \"one\\u000atwo\"}",
        "\"breadcrumbs\": [{\"time\": \"2027-01-04 10:00:00.123 UTC\", \"level\": \"warning\", \"category\": \"net\"",
        "\"attachments\": [{\"name\": \"1-app.log\", \"source\": \"C:\\\\logs\\\\app.log\", \"outcome\": \"copied\", "
        "\"size\": \"0x000000000000000c\", \"error\": 0}",
        ",\n  \"reportStreamProblems\": []",
    };
    for (const char* member : members)
        EXPECT_NE(json.find(member), std::string::npos) << member << "\n--- in:\n" << json;
}

TEST(ReportStreamsDisplay, SaysWhichStreamsAreNotThere) {
    MinidumpBuilder builder;
    // Gives the dump one stream of another kind, so that it is a dump with streams but without any
    // report stream.
    builder.addStream(ZEFR_STREAM_THREAD_AND_EXCEPTION, std::vector<uint8_t>(12, 0));
    dumpinfo::ReportStreams streams = readBuilt(builder);
    const std::string text = dumpinfo::formatReportStreamsText(streams);
    size_t none = 0;
    // One mark for each of the four report streams. The search goes on one character after each
    // hit, so none is counted twice.
    for (size_t at = text.find("  (none)\n"); at != std::string::npos; at = text.find("  (none)\n", at + 1)) ++none;
    EXPECT_EQ(none, 4u) << text;
    const std::string json = dumpinfo::formatReportStreamsJsonMembers(streams);
    // Compared as a whole: a missing stream is null, not an empty list, and it is not reported as
    // a problem.
    EXPECT_EQ(json,
              ",\n  \"application\": null,\n  \"context\": null,\n  \"breadcrumbs\": null,\n  \"attachments\": null,"
              "\n  \"reportStreamProblems\": []");
}

// Damages one property at a time and expects exactly one problem for it, then checks that the
// readable part of such streams is still delivered.
TEST(ReportStreamsDisplay, AStreamThatDoesNotFitItsLayoutIsReadAsFarAsItFits) {
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> bytes;
        // A part of the message that must occur, not the whole of it.
        const char* problem;
    };
    BuiltStreams built;
    ZEFR_CONTEXT_STREAM manyTags = built.context;
    // Only the number changes; the structure still has its 32 places, two of them filled.
    manyTags.tagCount = 99;
    ZEFR_BREADCRUMBS_STREAM tooMany = built.breadcrumbsHeader;
    tooMany.count = 1000;
    std::vector<uint8_t> tooManyBytes = built.breadcrumbsBytes();
    // Overwrites just the header at the front. The two entries behind it stay as they were, so the
    // count of 1000 contradicts the bytes that follow.
    std::memcpy(tooManyBytes.data(), &tooMany, sizeof(tooMany));
    ZEFR_ATTACHMENTS_STREAM smallEntries = built.attachmentsHeader;
    // Less than an entry of the known layout needs, so entries cannot be read at that step.
    smallEntries.entrySize = 100;
    std::vector<uint8_t> smallEntryBytes = built.attachmentsBytes();
    std::memcpy(smallEntryBytes.data(), &smallEntries, sizeof(smallEntries));
    // The short streams are cut after their fields were filled in. The context therefore still
    // states its full size of 15648 while only 800 bytes are there, and the message names both.
    const Case cases[] = {
        {"short record", ZEFR_STREAM_APPLICATION_INFORMATION, bytesOf(built.record, 2120),
         "the application record stream has 2120 bytes, not 21568"},
        {"short context", ZEFR_STREAM_CONTEXT, bytesOf(built.context, 800),
         "the context stream has 800 bytes and says 15648, not at least 15648"},
        {"many tags", ZEFR_STREAM_CONTEXT, bytesOf(manyTags), "counts 99 tags, more than its 32 places"},
        {"breadcrumbs beyond the stream", ZEFR_STREAM_BREADCRUMBS, tooManyBytes,
         "the breadcrumbs stream counts 1000 entries but holds 2"},
        {"small entries", ZEFR_STREAM_ATTACHMENTS, smallEntryBytes, "entries of 100"},
    };
    for (const Case& c : cases) {
        // A new dump for each case, so that the one problem found can only come from that case's
        // stream.
        MinidumpBuilder builder;
        builder.addStream(c.type, c.bytes);
        dumpinfo::ReportStreams streams = readBuilt(builder);
        ASSERT_EQ(streams.problems.size(), 1u) << c.name;
        EXPECT_NE(streams.problems[0].find(c.problem), std::string::npos) << c.name << ": " << streams.problems[0];
        // The problem must also reach the person who reads the text, not only the list.
        EXPECT_NE(dumpinfo::formatReportStreamsText(streams).find("  problem: " + streams.problems[0]),
                  std::string::npos)
            << c.name;
    }
    // What fits is read: 32 tags of the 99, both breadcrumbs of the 1000.
    MinidumpBuilder builder;
    builder.addStream(ZEFR_STREAM_CONTEXT, bytesOf(manyTags));
    builder.addStream(ZEFR_STREAM_BREADCRUMBS, tooManyBytes);
    dumpinfo::ReportStreams streams = readBuilt(builder);
    ASSERT_TRUE(streams.context.has_value());
    // The 30 places that were never filled count as well: the reader limits the number to the
    // places there are and does not skip empty tags.
    EXPECT_EQ(streams.context->tags.size(), 32u);
    ASSERT_TRUE(streams.breadcrumbs.has_value());
    // Here the limit comes from the length of the stream, which has room for two entries behind
    // the header.
    EXPECT_EQ(streams.breadcrumbs->size(), 2u);
}

// File times count steps of 100 ns from the start of 1601. The cases are that start, the start of
// 1970 at 11644473600 seconds, the last millisecond of a leap day in a century year, and the
// sample time used above. Its remainder of 1230000 steps within the second gives the .123.
TEST(ReportStreamsDisplay, FileTimesAreShownInUtc) {
    struct Case {
        uint64_t time;
        const char* text;
    } cases[] = {{0, "1601-01-01 00:00:00.000 UTC"},
                 {116444736000000000ull, "1970-01-01 00:00:00.000 UTC"},
                 {125963423999990000ull, "2000-02-29 23:59:59.999 UTC"},
                 {134435304001230000ull, "2027-01-04 10:00:00.123 UTC"}};
    for (const Case& c : cases) EXPECT_EQ(dumpinfo::fileTimeText(c.time), c.text);
}

}  // namespace
