// Dumps that a handler of this process writes itself carry the record the
// host gave and the context, and leave the attachments' copies beside them;
// writers on other threads meanwhile never leave a torn entry in a dump.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handler/ExceptionHandlerEx.h"
#include "tests/context/ContextTestSupport.h"
#include "tests/handler/HandlerFixture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/dumpinfo/ReportStreams.h"
#include "tools/minidump/MinidumpFile.h"
#include "zefrInterface.h"

using namespace zefr_test;

namespace {

// Builds a record whose fields sit near the start, in the middle and near the end of the layout,
// so a dump that cuts or shifts the record shows in one of them. Everything not set here is zero,
// which leaves the other texts empty. The version has 49 characters, and the test that reads it
// back expects all of them. The record lives on the heap because it is over 20 KB.
std::unique_ptr<ZEFR_APPLICATION_INFORMATION> sampleRecord() {
    auto record = std::make_unique<ZEFR_APPLICATION_INFORMATION>();
    std::memset(record.get(), 0, sizeof(*record));
    std::wcscpy(record->text32, L"context sample");
    std::wcscpy(record->text552, L"4.5.6-a-version-longer-than-thirty-one-characters");
    std::wcscpy(record->text19514, L"last text");
    record->value16 = 0xBEEF;
    record->value12840 = 0x0102030405060708ull;
    record->byte12848 = 9;
    return record;
}

class InProcessContextDump : public ContextTest {
protected:
    // Dumps go to directory_, and every handler reports to the fixture's recorder_, which outlives
    // it because handlers are locals of the test bodies. A null record means the host gave none,
    // and the dump then has no application record stream.
    std::unique_ptr<ZEFR::ExceptionHandlerEx> makeHandlerWith(const ZEFR_APPLICATION_INFORMATION* record) {
        return std::make_unique<ZEFR::ExceptionHandlerEx>(velmor::lumo::String(directory_.path().c_str()),
                                                          &recordFilter, &recordMinidump, nullptr, &countPreDump,
                                                          &recorder_, 0, ZEFR::NormalDumpType, record);
    }

    // Writes a dump on this thread; its path, or empty.
    std::wstring writeDump(ZEFR::ExceptionHandlerEx& handler) {
        // Path and id are taken before the write because they name the dump that comes next;
        // afterwards they serve to find that dump and to check the id the recorder was told.
        const std::wstring path = str(handler.nextDumpPath());
        const std::wstring id = str(handler.nextDumpId());
        // The empty path is the only sign of a failed write, so each caller checks it before it
        // opens the dump.
        if (!handler.writeDumpOnThisThread(dumpRequest(GetCurrentThreadId(), nullptr, nullptr, nullptr))) return {};
        EXPECT_EQ(recorder_.lastDumpId, id);
        return path;
    }

    // Reads the report streams back from the file and expects each to fit its layout. The
    // message's problems.front() is evaluated only when the expectation fails, so an empty list is
    // never asked for its first element.
    static dumpinfo::ReportStreams streamsOf(const std::wstring& dumpPath) {
        minidump::MinidumpFile dump = minidump::readMinidumpFile(dumpPath);
        dumpinfo::ReportStreams streams = dumpinfo::readReportStreams(dump);
        EXPECT_TRUE(streams.problems.empty()) << streams.problems.front();
        return streams;
    }

    // The folder named after the dump id, beside the dump.
    static std::wstring copiesOf(const std::wstring& dumpPath) { return dumpPath.substr(0, dumpPath.size() - 4); }

    // Two folders, so that the files to attach never count among the entries of the dump folder.
    TemporaryDirectory directory_;
    TemporaryDirectory files_;
    Recorder recorder_;
};

// Sets one of everything through the C exports, writes one dump and compares each stream with what
// was set. One attachment exists and one does not, which covers a copy and a failure in the same
// dump.
TEST_F(InProcessContextDump, CarriesTheRecordTheContextAndTheAttachmentCopies) {
    auto record = sampleRecord();
    auto handler = makeHandlerWith(record.get());
    const std::wstring log = files_ / L"app.log";
    std::vector<uint8_t> content(100000);
    // Steps of 7 modulo 256 go through all byte values before they repeat, for example byte 37 is
    // 259 - 256 = 3, so a copy with lost or moved bytes is unlikely to compare equal.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
    writeFileBytes(log, content);
    // Never created. Naming it still returns S_OK below, since a file that cannot be opened shows
    // only when a dump is written.
    const std::wstring missing = files_ / L"missing.log";
    ASSERT_EQ(zefr_setEnvironment(L"staging"), S_OK);
    ASSERT_EQ(zefr_setRelease(L"context-sample@4.5.6+build.7"), S_OK);
    ASSERT_EQ(zefr_setUserId(L"user-7"), S_OK);
    ASSERT_EQ(zefr_setTag(L"gpu", L"none"), S_OK);
    ASSERT_EQ(zefr_setTag(L"locale", L"de-CH"), S_OK);
    ASSERT_EQ(zefr_addBreadcrumb(L"start", ZEFR_BREADCRUMB_INFO, L"window opened"), S_OK);
    ASSERT_EQ(zefr_addBreadcrumb(L"io", ZEFR_BREADCRUMB_ERROR, L"file not found"), S_OK);
    ASSERT_EQ(zefr_addAttachment(log.c_str()), S_OK);
    ASSERT_EQ(zefr_addAttachment(missing.c_str()), S_OK);
    // Permission comes after the user id and the breadcrumbs were set, and both are still expected
    // in the dump: what counts is the permission in force when the dump is written.
    ASSERT_EQ(zefr_setSendingAllowed(ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_SEND_BREADCRUMBS), S_OK);
    ASSERT_EQ(zefr_requireConsent(true), S_OK);
    ASSERT_EQ(zefr_setConsent(ZEFR_CONTEXT_CONSENT_GIVEN), S_OK);

    const std::wstring path = writeDump(*handler);
    ASSERT_FALSE(path.empty());
    dumpinfo::ReportStreams streams = streamsOf(path);

    // The reader shows text32 as the product and text552 as the version; text19514 is the last of
    // the texts it lists.
    ASSERT_TRUE(streams.application.has_value());
    EXPECT_EQ(streams.application->product, L"context sample");
    EXPECT_EQ(streams.application->version, L"4.5.6-a-version-longer-than-thirty-one-characters");
    EXPECT_EQ(streams.application->texts.back().second, L"last text");
    EXPECT_EQ(streams.application->value16, 0xBEEFu);
    EXPECT_EQ(streams.application->value12840, 0x0102030405060708ull);
    EXPECT_EQ(streams.application->byte12848, 9u);

    ASSERT_TRUE(streams.context.has_value());
    EXPECT_EQ(streams.context->version, 1u);
    EXPECT_EQ(streams.context->environment, L"staging");
    EXPECT_EQ(streams.context->release, L"context-sample@4.5.6+build.7");
    EXPECT_EQ(streams.context->userId, L"user-7");
    EXPECT_EQ(streams.context->flags, ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_SEND_BREADCRUMBS |
                                          ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_GIVEN);
    // Tags keep the order in which they were set, so gpu is entry 0 and locale entry 1.
    ASSERT_EQ(streams.context->tags.size(), 2u);
    EXPECT_EQ(streams.context->tags[1].key, L"locale");
    EXPECT_EQ(streams.context->tags[1].value, L"de-CH");

    ASSERT_TRUE(streams.breadcrumbs.has_value());
    ASSERT_EQ(streams.breadcrumbs->size(), 2u);
    EXPECT_EQ((*streams.breadcrumbs)[0].message, L"window opened");
    EXPECT_EQ((*streams.breadcrumbs)[1].category, L"io");
    EXPECT_EQ((*streams.breadcrumbs)[1].level, ZEFR_BREADCRUMB_ERROR);

    ASSERT_TRUE(streams.attachments.has_value());
    ASSERT_EQ(streams.attachments->size(), 2u);
    const dumpinfo::ReportAttachment& copied = (*streams.attachments)[0];
    // A copy's name is its place in the order of naming, counted from 1, then the file's own name.
    // The number keeps files of the same name from different folders apart.
    EXPECT_EQ(copied.name, L"1-app.log");
    EXPECT_EQ(copied.source, log);
    EXPECT_EQ(copied.outcome, ZEFR_ATTACHMENT_COPIED);
    EXPECT_EQ(copied.size, content.size());
    EXPECT_EQ(readFileBytes(copiesOf(path) + L"\\1-app.log"), content);
    // A failed attachment keeps its entry and its number, with the system's error code, but leaves
    // no file in the folder.
    const dumpinfo::ReportAttachment& failed = (*streams.attachments)[1];
    EXPECT_EQ(failed.name, L"2-missing.log");
    EXPECT_EQ(failed.outcome, ZEFR_ATTACHMENT_FAILED);
    EXPECT_EQ(failed.error, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(fileExists(copiesOf(path) + L"\\2-missing.log"));
}

// Tells two kinds of absence apart: without a record its stream is missing altogether, while the
// context, breadcrumbs and attachments streams are written even when they hold nothing.
TEST_F(InProcessContextDump, WithoutARecordOrAContextTheStreamsSayNothingIsSet) {
    auto handler = makeHandlerWith(nullptr);
    const std::wstring path = writeDump(*handler);
    ASSERT_FALSE(path.empty());
    // Opened here rather than through streamsOf, because the check for the missing stream needs
    // the dump itself.
    minidump::MinidumpFile dump = minidump::readMinidumpFile(path);
    EXPECT_FALSE(dump.hasStream(ZEFR_STREAM_APPLICATION_INFORMATION));
    dumpinfo::ReportStreams streams = dumpinfo::readReportStreams(dump);
    ASSERT_TRUE(streams.context.has_value());
    EXPECT_TRUE(streams.context->tags.empty());
    EXPECT_EQ(streams.context->flags, 0u);
    ASSERT_TRUE(streams.breadcrumbs.has_value());
    EXPECT_TRUE(streams.breadcrumbs->empty());
    ASSERT_TRUE(streams.attachments.has_value());
    EXPECT_TRUE(streams.attachments->empty());
    // No attachments, no folder.
    EXPECT_EQ(countEntries(str(handler->dumpPath())), 1);
}

// Runs through both bounds in one dump. The table holds only while the bound of one file lies from
// 7 up to below 9 megabytes and less than 3 megabytes of the total are left for rest.bin; a change
// to either constant outside that needs new sizes here.
TEST_F(InProcessContextDump, CopiesStopAtTheBoundOfAFileAndOfAllOfOneDump) {
    auto handler = makeHandlerWith(nullptr);
    const uint64_t megabyte = 1024 * 1024;
    // The size on disk, then the outcome and the number of bytes expected in the copy. The first
    // three copies add up to exactly the total, so nothing-left.bin gets 0 bytes and is cut short,
    // while empty.bin counts as copied because none of its content was lost.
    struct File {
        const wchar_t* name;
        uint64_t size;
        uint32_t outcome;
        uint64_t copied;
    } files[] = {
        {L"big.bin", 9 * megabyte, ZEFR_ATTACHMENT_CUT_SHORT, ZEFR_ATTACHMENT_MAXIMUM_BYTES},
        {L"seven.bin", 7 * megabyte, ZEFR_ATTACHMENT_COPIED, 7 * megabyte},
        {L"rest.bin", 3 * megabyte, ZEFR_ATTACHMENT_CUT_SHORT,
         ZEFR_ATTACHMENTS_MAXIMUM_TOTAL_BYTES - ZEFR_ATTACHMENT_MAXIMUM_BYTES - 7 * megabyte},
        {L"nothing-left.bin", 10, ZEFR_ATTACHMENT_CUT_SHORT, 0},
        {L"empty.bin", 0, ZEFR_ATTACHMENT_COPIED, 0},
    };
    // Named in table order, since the total is used up in the order of naming and entry i is
    // compared with files[i] below.
    for (const File& file : files) {
        std::vector<uint8_t> bytes(static_cast<size_t>(file.size), 0x5A);
        writeFileBytes(files_ / file.name, bytes);
        ASSERT_EQ(zefr_addAttachment((files_ / file.name).c_str()), S_OK);
    }
    const std::wstring path = writeDump(*handler);
    ASSERT_FALSE(path.empty());
    dumpinfo::ReportStreams streams = streamsOf(path);
    ASSERT_TRUE(streams.attachments.has_value());
    ASSERT_EQ(streams.attachments->size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const dumpinfo::ReportAttachment& entry = (*streams.attachments)[i];
        EXPECT_EQ(entry.outcome, files[i].outcome) << i;
        EXPECT_EQ(entry.size, files[i].copied) << i;
        // The size the stream states and the size of the copy on disk must agree, also for copies
        // of 0 bytes.
        EXPECT_EQ(fileSize(copiesOf(path) + L"\\" + entry.name), static_cast<long long>(files[i].copied)) << i;
    }
}

// Writer threads that are told to stop and joined on every way out of a test.
class Writers {
public:
    // The threads start in the constructor's body, when all members are already initialised, and
    // use this object until they are joined.
    explicit Writers(unsigned count) {
        for (unsigned t = 0; t < count; ++t) threads_.emplace_back([this, t] { run(t); });
    }
    ~Writers() { stop(); }
    // The flag is set before the first join, so all threads wind down together. The joinable check
    // lets a second call, such as the destructor's after an explicit stop, pass without effect.
    void stop() {
        stop_ = true;
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    unsigned writes() const { return writes_.load(); }

private:
    void run(unsigned t);
    std::atomic<bool> stop_{false};
    // Counts finished rounds, each one tag and one breadcrumb, over all threads together.
    std::atomic<unsigned> writes_{0};
    std::vector<std::thread> threads_;
};

// Writers change tags and add breadcrumbs as fast as they can while dumps
// are written: each text encodes its own number, so a value or a message
// that mixes two writes shows.
std::wstring selfChecking(unsigned number) {
    std::wstring text;
    // The length depends on the number too, from 1 to 17 repeats: 20 gives 1 + 20 % 17 = 4, so
    // "20:20:20:20:". A text cut at a colon therefore fails the check as well as one that mixes
    // two numbers.
    const unsigned repeats = 1 + number % 17;
    for (unsigned i = 0; i < repeats; ++i) text += std::to_wstring(number) + L":";
    return text;
}

// Takes the number before the first colon, builds the text anew and compares the whole. "20:20:"
// fails because 20 calls for four repeats; an empty text fails for want of a colon.
bool isSelfChecking(const std::wstring& text) {
    const size_t colon = text.find(L':');
    if (colon == std::wstring::npos || colon == 0) return false;
    const unsigned number = static_cast<unsigned>(std::stoul(text.substr(0, colon)));
    return text == selfChecking(number);
}

// Writer t sets its tag and adds a breadcrumb, both numbered n * 4 + t.
void Writers::run(unsigned t) {
    const std::wstring key = L"writer" + std::to_wstring(t);
    // Numbers start at 4, as n starts at 1, and with four writers number % 4 gives the writer
    // back: 23 is round 5 of writer 3. The dump test relies on both. Results are ignored, because
    // a write that is turned away only leaves its number out.
    for (unsigned n = 1; !stop_.load(); ++n) {
        zefr_setTag(key.c_str(), selfChecking(n * 4 + t).c_str());
        zefr_addBreadcrumb(key.c_str(), n % 5, selfChecking(n * 4 + t).c_str());
        writes_.fetch_add(1);
    }
}

// The same race at the reader itself, many thousand reads, each of which
// meets the writers somewhere in their writes.
TEST_F(ContextTest, ReadsRacingWithWritersTakeEveryEntryWholeOrNotAtAll) {
    ASSERT_EQ(zefr_setSendingAllowed(ZEFR_CONTEXT_SEND_BREADCRUMBS), S_OK);
    // One buffer serves all reads, so each read must replace what the one before left in it.
    auto records = std::make_unique<ZEFR::ContextStreamRecords>();
    size_t tags = 0, breadcrumbs = 0, torn = 0;
    {
        // The inner block ends the writers before the totals are judged.
        Writers writers(4);
        for (int read = 0; read < 2000; ++read) {
            ZEFR::fillContextStreams(ZEFR::LiveContextEntries(ZEFR::ContextStore::process().block()), *records);
            // Each writer has one key, so a read finds at most four tags.
            for (uint32_t i = 0; i < records->context.tagCount; ++i, ++tags)
                if (!isSelfChecking(records->context.tags[i].value)) ++torn;
            for (uint32_t i = 0; i < records->breadcrumbs.header.count; ++i, ++breadcrumbs)
                if (!isSelfChecking(records->breadcrumbs.entries[i].message)) ++torn;
        }
    }
    EXPECT_EQ(torn, 0u) << torn << " torn of " << tags << " tags and " << breadcrumbs << " breadcrumbs read";
    // Guards against a pass with nothing read: over 2000 reads, more than one tag and more than
    // one breadcrumb per read on average must have been checked.
    EXPECT_GT(tags, 2000u);
    EXPECT_GT(breadcrumbs, 2000u);
}

// Writes three dumps while four writers run, and reads them back only after the writers have been
// joined.
TEST_F(InProcessContextDump, WritersOnOtherThreadsNeverLeaveATornEntryInADump) {
    auto handler = makeHandlerWith(nullptr);
    ASSERT_EQ(zefr_setSendingAllowed(ZEFR_CONTEXT_SEND_BREADCRUMBS), S_OK);
    std::vector<std::wstring> dumps;
    {
        Writers writers(4);
        // Every writer under way before the first dump reads the block.
        const ULONGLONG deadline = GetTickCount64() + 30000;
        while (writers.writes() < 400 && GetTickCount64() < deadline) SwitchToThread();
        // On failure the assertion returns from the test, and the destructor of writers still
        // stops and joins the threads.
        ASSERT_GE(writers.writes(), 400u) << "the writers did not get going within 30 s";
        for (int i = 0; i < 3; ++i) {
            const unsigned before = writers.writes();
            dumps.push_back(writeDump(*handler));
            // Writes went on during the dump, so the reads met them.
            EXPECT_GT(writers.writes(), before);
        }
    }

    for (const std::wstring& path : dumps) {
        ASSERT_FALSE(path.empty());
        dumpinfo::ReportStreams streams = streamsOf(path);
        ASSERT_TRUE(streams.context.has_value());
        // Fewer than four is allowed: a tag caught in the middle of a write may be missing, but
        // may not be torn.
        EXPECT_LE(streams.context->tags.size(), 4u);
        for (const dumpinfo::ReportTag& tag : streams.context->tags)
            EXPECT_TRUE(isSelfChecking(tag.value)) << minidump::toUtf8(tag.key) << " = " << minidump::toUtf8(tag.value);
        ASSERT_TRUE(streams.breadcrumbs.has_value());
        EXPECT_GT(streams.breadcrumbs->size(), 0u);
        // Zero is below every number a writer uses, so a writer's first breadcrumb passes the
        // order check.
        unsigned previous[4] = {};
        for (const dumpinfo::ReportBreadcrumb& breadcrumb : *streams.breadcrumbs) {
            // Asserted before the number is used, since the writer and the order are worked out
            // from it. std::stoul then reads up to the first colon.
            ASSERT_TRUE(isSelfChecking(breadcrumb.message)) << minidump::toUtf8(breadcrumb.message);
            const unsigned number = static_cast<unsigned>(std::stoul(breadcrumb.message));
            const unsigned writer = number % 4;
            // The category was written along with the message, so a mismatch means the entry joins
            // parts of two writes even though its message is whole.
            EXPECT_EQ(breadcrumb.category, L"writer" + std::to_wstring(writer));
            // Oldest first: each writer's own come in the order it added them.
            EXPECT_GT(number, previous[writer]);
            // Gaps are fine, as older breadcrumbs may be gone; only a repeat or a step back fails.
            previous[writer] = number;
        }
    }
}

}  // namespace
