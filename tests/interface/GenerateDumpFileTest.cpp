/*
 * Exercises zefr_generateDumpFile in process: when a dump is written, on which thread, what the
 * minidump holds and what the caller gets back. Tests that go through start() have a handler and
 * two observers: a restore callback that counts its runs and a crash callback that stores its
 * arguments and thread in file-level variables. Those variables outlive a single test, so SetUp
 * resets them each time. Tests that predict a path or dump id read it before the call, because a
 * written dump moves the handler on to a new id.
 */
#include <cwchar>
#include <regex>

#include "handler/Identifier.h"
#include "tests/interface/InterfaceFixture.h"
#include "tools/minidump/MinidumpFile.h"

using namespace zefr_test;

namespace {

int restoreRuns = 0;
void countRestore(void*) { ++restoreRuns; }

// What host crash callback 2 last saw.
bool sawRecord = false;
ZEFR_DUMP_REQUEST_INFORMATION seenRecord = {};
std::wstring seenDumpId;
DWORD callbackThread = 0;
// Copies the record by value, because the tests look at it only after zefr_generateDumpFile has
// returned. With a null record seenRecord keeps its zeroes from SetUp, so sawRecord is what tells
// a missing record from an empty one.
void crashCallback2(const wchar_t* dumpId, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION* record) {
    seenDumpId = dumpId;
    sawRecord = record != nullptr;
    if (record) seenRecord = *record;
    callbackThread = GetCurrentThreadId();
}

class GenerateDumpFile : public InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        restoreRuns = 0;
        sawRecord = false;
        seenRecord = {};
        seenDumpId.clear();
        callbackThread = 0;
    }
    // Initialises with the options, a restore callback and host crash callback 2.
    void start(uint32_t options) {
        ASSERT_EQ(S_OK, initialize(options));
        // Registering through the fixture puts the callback on the list that TearDown works off,
        // so it does not leak into later tests.
        ASSERT_EQ(S_OK, registerRestore(&countRestore, nullptr));
        ASSERT_EQ(S_OK, zefr_setApplicationCallbacks2(nullptr, &crashCallback2, nullptr, nullptr));
    }
    std::wstring nextDumpFile() const { return str(active()->nextDumpPath()); }
    // Puts the path together from the test directory, the handler's identifier and the dump id, as
    // a check on nextDumpPath() that does not use it. It needs an active handler, whose identifier
    // it reads.
    std::wstring expectedPath(const std::wstring& dumpId) const {
        return directory_.path() + L"\\" + str(ZEFR::identifierText(active()->identifier())) + L"\\" + dumpId + L".dmp";
    }

    // Zeroed anew for each test, as gtest builds a fresh fixture object every time; tests set a
    // code or capture a context only where they need one.
    EXCEPTION_RECORD exceptionRecord_ = {};
    CONTEXT context_ = {};
};

// The record is zeroed first, so its time is empty unless a test fills it in. The kind 5 test
// depends on that to see the library stamp the time.
ZEFR_DUMP_REQUEST_INFORMATION request(uint32_t kind, uint32_t code = 0) {
    ZEFR_DUMP_REQUEST_INFORMATION record = {};
    record.kind = kind;
    record.code = code;
    return record;
}

}  // namespace

TEST_F(GenerateDumpFile, WithoutHandlerNothingHappens) {
    wchar_t path[8] = L"XXXXXXX";
    EXCEPTION_POINTERS pointers = {&exceptionRecord_, &context_};
    // Even with no handler the first character is cleared, so old buffer contents cannot pass for
    // a path.
    EXPECT_EQ(0u, zefr_generateDumpFile(&pointers, nullptr, path, 8));
    EXPECT_EQ(L'\0', path[0]);
    EXPECT_EQ(0, restoreRuns);
}

TEST_F(GenerateDumpFile, ResultFollowsTheOptionsAlone) {
    // Without 0x10 or 0x20 no dump is written, whatever else the options say.
    struct Case {
        uint32_t options;
        uint32_t result;
    };
    // Only 0x100 decides: 0x101, 0x301 and 0x1101 contain it and give 1, while 0x1 and 0x201 do
    // not and give 0. The bits 0x200 and 0x1000 change nothing.
    const Case cases[] = {{0x1, 0}, {0x101, 1}, {0x301, 1}, {0x201, 0}, {0x1101, 1}};
    for (const Case& c : cases) {
        start(c.options);
        wchar_t path[MAX_PATH] = L"X";
        EXPECT_EQ(c.result, zefr_generateDumpFile(nullptr, nullptr, path, MAX_PATH)) << c.options;
        EXPECT_EQ(L'\0', path[0]) << c.options;
        // Each round's start() registers the same function again, so it is taken out here while
        // this round's handler is still active.
        zefr_unregisterApplicationRestoreCallback(&countRestore);
        zefr_cleanup();
    }
    // Zero entries also means that no handler left a subdirectory behind.
    EXPECT_EQ(0, countEntries(directory_.path()));
}

TEST_F(GenerateDumpFile, RestoreCallbacksRunByKindEvenWithoutDump) {
    start(0x1);
    EXCEPTION_POINTERS withRecord = {&exceptionRecord_, &context_};
    EXCEPTION_POINTERS withoutRecord = {nullptr, &context_};
    struct Case {
        EXCEPTION_POINTERS* pointers;
        uint32_t kind;  // 99: no record
        int runs;
    };
    // With a request record its kind alone decides: 2, 3 and 4 run the callback, 0, 1 and 5 do
    // not, and kind 1 does not even when an exception record is there. Without a request record
    // the callback runs only if the pointers carry an exception record.
    const Case cases[] = {
        {nullptr, 0, 0}, {nullptr, 1, 0},  {nullptr, 2, 1},      {nullptr, 3, 1},         {nullptr, 4, 1},
        {nullptr, 5, 0}, {nullptr, 99, 0}, {&withRecord, 99, 1}, {&withoutRecord, 99, 0}, {&withRecord, 1, 0},
    };
    for (const Case& c : cases) {
        restoreRuns = 0;
        ZEFR_DUMP_REQUEST_INFORMATION record = request(c.kind);
        zefr_generateDumpFile(c.pointers, c.kind == 99 ? nullptr : &record, nullptr, 0);
        EXPECT_EQ(c.runs, restoreRuns) << "kind " << c.kind << " pointers " << (c.pointers != nullptr);
    }
}

TEST_F(GenerateDumpFile, ExceptionPointersAreDumpedOnTheHandlerThreadAndThePathReturned) {
    start(0x1000 | 0x111);  // an on-demand dump never ends the process
    exceptionRecord_.ExceptionCode = 0xE0000001;
    RtlCaptureContext(&context_);
    EXCEPTION_POINTERS pointers = {&exceptionRecord_, &context_};
    std::wstring dumpId = str(active()->nextDumpId());
    std::wstring file = nextDumpFile();
    wchar_t reportDumpId[64] = {};
    wchar_t reportDirectory[MAX_PATH] = {};
    wchar_t reportId[64] = {};
    // One size counts for all three buffers, so the 64 of the smaller ones is passed. The
    // directory may be cut by that, which does no harm, as only the dump id is compared.
    ASSERT_EQ(S_OK, zefr_getProcessReportDetails(reportDirectory, reportId, reportDumpId, 64));
    EXPECT_EQ(dumpId, std::wstring(reportDumpId));

    wchar_t path[MAX_PATH] = {};
    // The 1 comes from 0x100 in the options, and 0x10 is what gets the dump written.
    EXPECT_EQ(1u, zefr_generateDumpFile(&pointers, nullptr, path, MAX_PATH));
    EXPECT_EQ(expectedPath(dumpId), std::wstring(path));
    EXPECT_EQ(file, std::wstring(path));
    EXPECT_EQ(1, restoreRuns);
    EXPECT_NE(GetCurrentThreadId(), callbackThread);
    EXPECT_EQ(dumpId, seenDumpId);
    EXPECT_FALSE(sawRecord);  // the handler thread's dumps carry no request record

    minidump::MinidumpFile dump = minidump::readMinidumpFile(path);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(0xE0000001u, dump.exception->code);
    ASSERT_TRUE(dump.threadIds.has_value());
    // The dump keeps the two roles apart: this thread asked for it, and the thread that ran the
    // crash callback wrote it.
    EXPECT_EQ(GetCurrentThreadId(), dump.threadIds->requestingThreadId);
    EXPECT_EQ(callbackThread, dump.threadIds->writerThreadId);

    ASSERT_EQ(S_OK, zefr_getProcessReportDetails(reportDirectory, reportId, reportDumpId, 64));
    EXPECT_NE(dumpId, std::wstring(reportDumpId));
    EXPECT_EQ(36u, wcslen(reportDumpId));
    EXPECT_EQ(0u, zefr_sendMessageToServer(1, &pointers));
}

TEST_F(GenerateDumpFile, KindFiveIsWrittenOnTheCallingThreadWithAPlaceholderAssertion) {
    start(0x11);
    ZEFR_DUMP_REQUEST_INFORMATION record = request(5, 42);
    ZEFR_DUMP_REQUEST_INFORMATION untouched = record;
    std::wstring file = nextDumpFile();
    wchar_t path[10];
    EXPECT_EQ(0u, zefr_generateDumpFile(nullptr, &record, path, 10));
    // Ten characters hold nine of the path and the terminating null: a path that is too long is
    // cut, not refused.
    EXPECT_EQ(file.substr(0, 9), std::wstring(path));
    EXPECT_EQ(0, memcmp(&untouched, &record, sizeof(record)));  // the host's record is never written
    EXPECT_EQ(0, restoreRuns);
    EXPECT_EQ(GetCurrentThreadId(), callbackThread);

    // Host crash callback 2 got the library's copy, stamped with the local time.
    ASSERT_TRUE(sawRecord);
    EXPECT_EQ(5u, seenRecord.kind);
    EXPECT_EQ(42u, seenRecord.code);
    std::wstring time(seenRecord.time);
    EXPECT_TRUE(std::regex_match(time, std::wregex(L"\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}[.,]\\d{3}")))
        << std::string(time.begin(), time.end());
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t year[8];
    swprintf(year, 8, L"%04u-", now.wYear);
    // The year must open the text, hence position 0 and not just any match. The finer fields are
    // not compared, since time passes between the stamp and this reading.
    EXPECT_EQ(0u, time.find(year));

    minidump::MinidumpFile dump = minidump::readMinidumpFile(file);
    ASSERT_TRUE(dump.assertion.has_value());
    // Texts and line are fixed placeholders. From the request come kind 5, as the exception code,
    // and code 42, both as the assertion type and as the single exception parameter.
    EXPECT_EQ(L"Description unavailable", dump.assertion->expression);
    EXPECT_EQ(L"UNIDENTIFIED", dump.assertion->function);
    EXPECT_EQ(L"UNIDENTIFIED", dump.assertion->file);
    EXPECT_EQ(0u, dump.assertion->line);
    EXPECT_EQ(42u, dump.assertion->type);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(5u, dump.exception->code);
    ASSERT_EQ(1u, dump.exception->parameters.size());
    EXPECT_EQ(42u, dump.exception->parameters[0]);
    ASSERT_TRUE(dump.threadIds.has_value());
    // Zero, as the caller wrote the dump itself and no second thread was involved.
    EXPECT_EQ(0u, dump.threadIds->requestingThreadId);
    EXPECT_EQ(GetCurrentThreadId(), dump.threadIds->writerThreadId);
}

TEST_F(GenerateDumpFile, HostTimeIsKeptAndATinyPathBufferStaysEmpty) {
    start(0x1011);
    ZEFR_DUMP_REQUEST_INFORMATION record = request(1, 7);
    // Any text that is already there must reach the callback as it is, even one that is no time at
    // all; only an empty time gets stamped.
    wcscpy(record.time, L"set by the host");
    std::wstring file = nextDumpFile();
    // One character has room for the terminator alone. The path comes back empty although the dump
    // exists, so an empty path does not prove that nothing was written.
    wchar_t path[1] = {L'X'};
    EXPECT_EQ(0u, zefr_generateDumpFile(nullptr, &record, path, 1));
    EXPECT_EQ(L'\0', path[0]);
    EXPECT_TRUE(fileExists(file));
    ASSERT_TRUE(sawRecord);
    EXPECT_EQ(std::wstring(L"set by the host"), std::wstring(seenRecord.time));
    EXPECT_EQ(0, restoreRuns);
}

TEST_F(GenerateDumpFile, KindThreeGoesThroughTheHandlerThread) {
    start(0x11);
    ZEFR_DUMP_REQUEST_INFORMATION record = request(3, 0xC0000005);
    std::wstring file = nextDumpFile();
    wchar_t path[MAX_PATH] = {};
    wchar_t untouched[4] = L"abc";
    EXPECT_EQ(0u, zefr_generateDumpFile(nullptr, &record, path, MAX_PATH));
    EXPECT_EQ(file, std::wstring(path));
    EXPECT_EQ(std::wstring(L"abc"), std::wstring(untouched));
    EXPECT_EQ(1, restoreRuns);
    EXPECT_NE(GetCurrentThreadId(), callbackThread);
    EXPECT_FALSE(sawRecord);
    minidump::MinidumpFile dump = minidump::readMinidumpFile(file);
    EXPECT_FALSE(dump.assertion.has_value());
    ASSERT_TRUE(dump.exception.has_value());
    // The crash callback gets no request record here, yet the kind still reaches the dump: the
    // exception code is 3, not the request's code 0xC0000005.
    EXPECT_EQ(3u, dump.exception->code);
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(GetCurrentThreadId(), dump.threadIds->requestingThreadId);
}

TEST_F(GenerateDumpFile, PointersWithoutExceptionRecordGiveADumpWithoutExceptionStream) {
    start(0x11);
    RtlCaptureContext(&context_);
    EXCEPTION_POINTERS pointers = {nullptr, &context_};
    wchar_t path[MAX_PATH] = {};
    EXPECT_EQ(0u, zefr_generateDumpFile(&pointers, nullptr, path, MAX_PATH));
    EXPECT_EQ(0, restoreRuns);
    // Stops the test if no path came back, because the reader below needs a file to open.
    ASSERT_NE(L'\0', path[0]);
    minidump::MinidumpFile dump = minidump::readMinidumpFile(path);
    EXPECT_FALSE(dump.exception.has_value());
    EXPECT_TRUE(dump.threadIds.has_value());
}

TEST_F(GenerateDumpFile, SizeZeroBufferIsNeverWritten) {
    start(0x1);
    wchar_t path[2] = {L'X', L'Y'};
    // Size 0 leaves no room even for a terminator, so unlike with size 1 the buffer must not be
    // cleared.
    zefr_generateDumpFile(nullptr, nullptr, path, 0);
    EXPECT_EQ(L'X', path[0]);
}
