// On-demand dumps of a running host (zefr_generateDumpFile), the process
// report details and server messages, seen from a child host.
#include "tests/support/HostTest.h"

#include <regex>
#include <set>

using namespace zefr_test;

namespace {

// Keeps the order and any repeats of the restore lines, so comparing with a list also checks how
// often each callback ran.
std::vector<std::string> restoreNames(const HostRun& run) {
    std::vector<std::string> names;
    for (const HostLine* line : run.all("restore")) names.push_back((*line)["name"]);
    return names;
}

}  // namespace

class OnDemandDump : public HostTest {};

// The callback does not depend on a dump being written: with option 0x1 alone the call answers 0
// and empties the path, yet callback A runs exactly once. The missing crash2 line shows that the
// crash callbacks are tied to the dump instead.
TEST_F(OnDemandDump, WithoutDumpOptionsWritesNothingButStillRunsTheRestoreCallbacks) {
    HostRun run = runHost({L"--options", L"0x1", L"--init", L"app2", L"--callbacks", L"2", L"--restore", L"A",
                           L"--generate", L"pointers=record"});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    const HostLine* generate = run.first("generate");
    ASSERT_NE(generate, nullptr) << run.describe();
    EXPECT_EQ((*generate)["result"], "0");
    EXPECT_EQ((*generate)["path"], "");
    EXPECT_EQ(restoreNames(run), std::vector<std::string>{"A"});
    EXPECT_EQ(run.first("crash2"), nullptr);
    EXPECT_TRUE(findAllFiles(dumpDirectory()).empty());
}

struct ResultOption {
    const wchar_t* options;
    const char* result;
};

// GoogleTest finds this overload by the argument's type and uses it in failure messages. Without
// it the struct would be shown as raw bytes, pointer values included.
void PrintTo(const ResultOption& value, std::ostream* out) { *out << "options " << narrowText(value.options); }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from HostTest.
class OnDemandResult : public HostTest, public ::testing::WithParamInterface<ResultOption> {};

// The report is asked for before the dump, so the path is predicted from the announced directory
// and identifiers and then compared with what the call returned and with what lies on disk.
TEST_P(OnDemandResult, ExceptionPointersGiveOneDumpAtTheAnnouncedPath) {
    HostRun run = runHost({L"--options", GetParam().options, L"--init", L"app2", L"--callbacks", L"2", L"--report",
                           L"size=260", L"--generate", L"pointers=record,code=0xE0000042"});
    EXPECT_EQ(run.exitCode, 0u) << "an on-demand dump never ends the process\n" << run.describe();
    const HostLine* report = run.first("report");
    const HostLine* generate = run.first("generate");
    const HostLine* crash2 = run.first("crash2");
    ASSERT_TRUE(report && generate && crash2) << run.describe();
    // The two option values 0x11 and 0x111 differ in the bit 0x100, and with it the answer changes
    // from 0 to 1; the dump is the same in both.
    EXPECT_EQ((*generate)["result"], GetParam().result);
    std::wstring expected = dumpPathFromReport(*report);
    EXPECT_EQ((*generate)["path"], narrowText(expected));
    // Comparing the whole list also proves that no second dump was written.
    EXPECT_EQ(dumpFiles(), std::vector<std::wstring>{expected});
    EXPECT_EQ((*crash2)["code"], "0xe0000042");
    // Dumps for exception pointers are handed to the handler thread, which
    // passes no dump request record to the callbacks.
    EXPECT_EQ((*crash2)["request"], "none");

    minidump::MinidumpFile dump = readDump(expected);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, 0xE0000042u);
    // Dumps for exception pointers are written by the handler thread for the
    // calling thread.
    ASSERT_TRUE(dump.threadIds.has_value());
    // The generate line carries the calling thread's id and the crash2 line that of the thread
    // running the callback, so the ids stored in the dump are checked against what the host itself
    // saw.
    EXPECT_EQ(dump.threadIds->requestingThreadId, threadOf(generate));
    EXPECT_EQ(dump.threadIds->writerThreadId, threadOf(crash2));
    EXPECT_NE(threadOf(crash2), threadOf(generate));
}

INSTANTIATE_TEST_SUITE_P(Options, OnDemandResult,
                         ::testing::Values(ResultOption{L"0x11", "0"}, ResultOption{L"0x111", "1"},
                                           // A handler that installs no entry point still writes them.
                                           ResultOption{L"0x10", "0"}),
                         [](const ::testing::TestParamInfo<ResultOption>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique within the suite, hence names such as options_0x11.
                             return "options_" + narrowText(info.param.options);
                         });

// One request kind with the two behaviours it selects. They are separate fields because they do
// not go together: kind 2 runs the restore callbacks yet writes on the calling thread.
struct KindCase {
    unsigned kind;
    bool runsRestoreCallbacks;
    bool onCallingThread;
};

void PrintTo(const KindCase& value, std::ostream* out) { *out << "kind " << value.kind; }

class OnDemandKind : public HostTest, public ::testing::WithParamInterface<KindCase> {};

// The same request is sent for each kind, and each effect is looked for in two places: in the
// lines the callbacks printed and in the dump file itself.
TEST_P(OnDemandKind, RestoreCallbacksAndWritingThreadFollowTheKind) {
    const KindCase& kind = GetParam();
    // The code 7 is a marker to follow: it comes back as request_code 0x7 in the callback, as the
    // single exception parameter and, for dumps written on the calling thread, as the assertion
    // type.
    std::wstring keys = L"kind=" + std::to_wstring(kind.kind) + L",rcode=7";
    HostRun run = runHost(
        {L"--options", L"0x11", L"--init", L"app2", L"--callbacks", L"2", L"--restore", L"A", L"--generate", keys});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    const HostLine* generate = run.first("generate");
    const HostLine* crash2 = run.first("crash2");
    ASSERT_TRUE(generate && crash2) << run.describe();
    EXPECT_EQ(restoreNames(run).size(), kind.runsRestoreCallbacks ? 1u : 0u) << run.describe();
    // The request record reaches the crash callback only when the dump is written on the thread
    // that asked for it, so kind and request_code can be read only in this branch.
    if (kind.onCallingThread) {
        EXPECT_EQ((*crash2)["kind"], std::to_string(kind.kind));
        EXPECT_EQ((*crash2)["request_code"], "0x7");
    } else {
        EXPECT_EQ((*crash2)["request"], "none") << "the handler thread passes no record";
    }
    ASSERT_NE((*generate)["path"], "");
    minidump::MinidumpFile dump = readDump(wideText((*generate)["path"]));
    ASSERT_TRUE(dump.exception.has_value());
    // Without exception pointers the library makes some up: code = kind,
    // one parameter = the record's code.
    EXPECT_EQ(dump.exception->code, kind.kind);
    EXPECT_EQ(dump.exception->parameters, std::vector<uint64_t>{7});
    ASSERT_TRUE(dump.threadIds.has_value());
    if (kind.onCallingThread) {
        EXPECT_EQ(threadOf(crash2), threadOf(generate));
        EXPECT_EQ(dump.threadIds->writerThreadId, threadOf(generate));
        // No other thread asked for this dump, so the requesting id is 0 where a handler thread's
        // dump names the caller.
        EXPECT_EQ(dump.threadIds->requestingThreadId, 0u);
        EXPECT_EQ(dump.exception->threadId, 0u);
        ASSERT_TRUE(dump.assertion.has_value()) << "a placeholder assertion record";
        EXPECT_EQ(dump.assertion->type, 7u);
    } else {
        // The roles are split here: the callback's thread is the writer and the thread that
        // printed the generate line is the requester.
        EXPECT_NE(threadOf(crash2), threadOf(generate));
        EXPECT_EQ(dump.threadIds->writerThreadId, threadOf(crash2));
        EXPECT_EQ(dump.threadIds->requestingThreadId, threadOf(generate));
        EXPECT_FALSE(dump.assertion.has_value());
    }
}

// Kinds 0 and 1 run no restore callbacks and write on the calling thread, kind 2 changes only the
// first of these, and kinds 3 and 4 change both.
INSTANTIATE_TEST_SUITE_P(Kinds, OnDemandKind,
                         ::testing::Values(KindCase{0, false, true}, KindCase{1, false, true}, KindCase{2, true, true},
                                           KindCase{3, true, false}, KindCase{4, true, false}),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                             return "kind" + std::to_string(info.param.kind);
                         });

TEST_F(OnDemandDump, KindFiveCodeFortyTwoCarriesThePlaceholderAssertion) {
    HostRun run = runHost({L"--options", L"0x11", L"--init", L"app2", L"--generate", L"kind=5,rcode=42"});
    const HostLine* generate = run.first("generate");
    ASSERT_NE(generate, nullptr) << run.describe();
    ASSERT_NE((*generate)["path"], "") << run.describe();
    minidump::MinidumpFile dump = readDump(wideText((*generate)["path"]));
    ASSERT_TRUE(dump.assertion.has_value());
    EXPECT_EQ(dump.assertion->expression, L"Description unavailable");
    EXPECT_EQ(dump.assertion->function, L"UNIDENTIFIED");
    EXPECT_EQ(dump.assertion->file, L"UNIDENTIFIED");
    EXPECT_EQ(dump.assertion->line, 0u);
    EXPECT_EQ(dump.assertion->type, 42u);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, 5u);
    EXPECT_EQ(dump.exception->parameters, std::vector<uint64_t>{42});
    // Looks the stream up a second time, by its type and the size of its structure, so the check
    // does not rest on readDump alone.
    EXPECT_TRUE(systemReaderFindsStream(wideText((*generate)["path"]), ZEFR_STREAM_ASSERTION_INFORMATION,
                                        sizeof(ZEFR_ASSERTION_INFORMATION)));
}

// The reverse of the test without dump options: there callback A runs and no dump is written, here
// a dump is written and A does not run. Neither may be taken as a sign of the other.
TEST_F(OnDemandDump, PointersWithoutARecordRunNoRestoreCallbacks) {
    HostRun run = runHost({L"--options", L"0x11", L"--init", L"app2", L"--callbacks", L"2", L"--restore", L"A",
                           L"--generate", L"pointers=no-record"});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    const HostLine* generate = run.first("generate");
    const HostLine* crash2 = run.first("crash2");
    ASSERT_TRUE(generate && crash2) << run.describe();
    EXPECT_TRUE(restoreNames(run).empty());
    EXPECT_EQ((*crash2)["pointers"], "no-record");
    ASSERT_EQ(dumpFiles().size(), 1u);
    EXPECT_EQ((*generate)["path"], narrowText(dumpFiles()[0]));
    readDump(dumpFiles()[0]);
}

// Kind 3 is written by the handler thread, so the crash happens there while the calling thread is
// waiting for the dump. The exit code is what proves there was no hang: a host killed at the
// timeout would end with 0xDEAD, not with an access violation.
TEST_F(OnDemandDump, CrashInsideTheCrashCallbackOfAHandlerThreadDumpNeverHangs) {
    HostRun run = runHost({L"--install-previous-filter", L"--crash-callback", L"crash", L"--options", L"0x11",
                           L"--init", L"app2", L"--callbacks", L"2", L"--generate", L"kind=3"});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    EXPECT_NE(run.first("crash2"), nullptr) << run.describe();
}

// A request with neither part is treated as kind 0, and the made-up exception follows the rule of
// the other kinds, code = kind.
TEST_F(OnDemandDump, NoRecordAndNoPointersGiveKindZero) {
    HostRun run =
        runHost({L"--options", L"0x11", L"--init", L"app2", L"--callbacks", L"2", L"--generate", L"pointers=none"});
    const HostLine* crash2 = run.first("crash2");
    ASSERT_NE(crash2, nullptr) << run.describe();
    EXPECT_EQ((*crash2)["kind"], "0");
    EXPECT_EQ((*crash2)["code"], "0x0") << "made-up exception code = kind 0";
}

TEST_F(OnDemandDump, TimeTextOfTheHostIsKept) {
    // The time text contains a space, so the keys reach the host as one argument only because the
    // command line is quoted. A date long past cannot be mistaken for the current time filled in
    // by the library.
    HostRun run = runHost({L"--options", L"0x11", L"--init", L"app2", L"--callbacks", L"2", L"--generate",
                           L"kind=1,time=2001-02-03 04:05:06.789"});
    const HostLine* generate = run.first("generate");
    const HostLine* crash2 = run.first("crash2");
    ASSERT_TRUE(generate && crash2) << run.describe();
    EXPECT_EQ((*crash2)["time"], "2001-02-03 04:05:06.789");
    EXPECT_EQ((*generate)["record_unchanged"], "yes");
}

TEST_F(OnDemandDump, EmptyTimeTextIsFilledWithTheLocalTimeInMilliseconds) {
    HostRun run = runHost({L"--options", L"0x11", L"--init", L"app2", L"--callbacks", L"2", L"--generate", L"kind=1"});
    const HostLine* generate = run.first("generate");
    const HostLine* crash2 = run.first("crash2");
    ASSERT_TRUE(generate && crash2) << run.describe();
    const std::string& time = (*crash2)["time"];
    // The pattern is checked first because the comparisons below rely on it: with fixed widths and
    // the largest unit first, the order of the texts is the order of the times.
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << time;
    // The same format as the host's own readings of the local time, taken
    // just before and after the call.
    EXPECT_LE((*generate)["before"], time);
    EXPECT_GE((*generate)["after"], time);
    EXPECT_EQ((*generate)["record_unchanged"], "yes") << "the host's record is never written";
}

// A buffer size to pass and how much of the path should come back. The size counts the terminator,
// so a buffer of 10 holds 9 characters.
struct PathBufferCase {
    const char* name;
    const wchar_t* buffer;
    // Characters of the full path expected; -1 for an untouched buffer.
    int characters;
};

void PrintTo(const PathBufferCase& value, std::ostream* out) { *out << value.name; }

class OnDemandPathBuffer : public HostTest, public ::testing::WithParamInterface<PathBufferCase> {};

// Too small a buffer shortens the returned path and nothing else. The full path is taken from the
// report, which is printed before the dump.
TEST_P(OnDemandPathBuffer, HoldsAsMuchOfThePathAsFits) {
    std::wstring keys = std::wstring(L"pointers=record,buffer=") + GetParam().buffer;
    HostRun run = runHost({L"--options", L"0x11", L"--init", L"app2", L"--callbacks", L"2", L"--report", L"size=260",
                           L"--generate", keys});
    const HostLine* report = run.first("report");
    const HostLine* generate = run.first("generate");
    ASSERT_TRUE(report && generate) << run.describe();
    std::string full = narrowText(dumpPathFromReport(*report));
    // The marker -1 must be sorted out before the cast: as a size_t it would be the largest value,
    // and substr would return the whole path.
    if (GetParam().characters < 0)
        EXPECT_EQ((*generate)["path"], "unchanged");
    else
        EXPECT_EQ((*generate)["path"], full.substr(0, static_cast<size_t>(GetParam().characters)));
    // The dump is written whatever the buffer.
    EXPECT_EQ(dumpFiles(), std::vector<std::wstring>{wideText(full)});
}

// Size 0 leaves no room even for a terminator, so the buffer is not touched. Size 1 holds the
// terminator alone and gives an empty path, which is a different result from "unchanged".
INSTANTIATE_TEST_SUITE_P(Buffers, OnDemandPathBuffer,
                         ::testing::Values(PathBufferCase{"size0", L"0", -1}, PathBufferCase{"size1", L"1", 0},
                                           PathBufferCase{"size2", L"2", 1}, PathBufferCase{"size10", L"10", 9}),
                         [](const ::testing::TestParamInfo<PathBufferCase>& info) { return info.param.name; });

// The host filter refuses two requests, one for each writing thread: kind 1 on the calling thread,
// then exception pointers on the handler thread. A report before, between and after them shows
// what each refusal does to the announced dump id.
TEST_F(OnDemandDump, RefusingHostFilterLeavesNoFile) {
    HostRun run = runHost({L"--filter", L"refuse", L"--options", L"0x11", L"--init", L"app2", L"--callbacks", L"2",
                           L"--report", L"size=260", L"--generate", L"kind=1", L"--report", L"size=260", L"--generate",
                           L"pointers=record", L"--report", L"size=260"});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    std::vector<const HostLine*> reports = run.all("report");
    std::vector<const HostLine*> generates = run.all("generate");
    // These counts are asserted, not just expected, because the lines are then picked by index.
    ASSERT_EQ(reports.size(), 3u) << run.describe();
    ASSERT_EQ(generates.size(), 2u);
    // One filter line per request shows that the filter was asked both times, so the missing files
    // are its doing.
    EXPECT_EQ(run.count("filter"), 2u);
    EXPECT_EQ(run.first("crash2"), nullptr) << "no crash callback for a refused dump";
    // A refused dump empties the path buffer, so the host does not find the text it had put there
    // before.
    for (const HostLine* generate : generates) EXPECT_EQ((*generate)["path"], "");
    EXPECT_TRUE(findAllFiles(dumpDirectory()).empty());
    // A refused dump on the calling thread keeps the id for the next one; a
    // dump handed to the handler thread renews it afterwards in any case.
    EXPECT_EQ((*reports[0])["dump_id"], (*reports[1])["dump_id"]);
    EXPECT_NE((*reports[1])["dump_id"], (*reports[2])["dump_id"]);
}

// A missing path buffer is not an error; it only means that the caller does not learn where the
// dump went.
TEST_F(OnDemandDump, NoBufferAtAllStillWritesTheDump) {
    HostRun run = runHost({L"--options", L"0x11", L"--init", L"app2", L"--generate", L"pointers=record,buffer=null"});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    EXPECT_EQ(dumpFiles().size(), 1u);
}

// Option 0x3011 is 0x11 plus 0x1000 and 0x2000, and 0x1000 ends the process after a crash dump.
// Both requests here are written by the handler thread, and the process must survive each of them.
TEST_F(OnDemandDump, TerminateOptionNeverEndsTheProcess) {
    HostRun run = runHost({L"--options", L"0x3011", L"--init", L"app2", L"--callbacks", L"2", L"--generate",
                           L"pointers=record", L"--generate", L"kind=3"});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    EXPECT_EQ(run.count("generate"), 2u);
    // The exit line shows that the host ran to its own end; exit code 0 alone would not show that.
    EXPECT_NE(run.first("exit"), nullptr);
    EXPECT_EQ(dumpFiles().size(), 2u);
}

// Options 0x111 answer 1 for the same request while a handler exists, so the 0 here comes from the
// cleanup. Callback A was registered before the cleanup and still does not run.
TEST_F(OnDemandDump, WithoutAHandlerAnswersZeroAndRunsNoRestoreCallback) {
    HostRun run = runHost({L"--options", L"0x111", L"--init", L"app2", L"--restore", L"A", L"--cleanup", L"--generate",
                           L"pointers=record"});
    const HostLine* generate = run.first("generate");
    ASSERT_NE(generate, nullptr) << run.describe();
    EXPECT_EQ((*generate)["result"], "0");
    EXPECT_EQ((*generate)["path"], "");
    EXPECT_TRUE(restoreNames(run).empty());
    EXPECT_TRUE(findAllFiles(dumpDirectory()).empty());
}

// ---- An existing file in the way of the next dump ----

class DumpFiles : public HostTest {};

TEST_F(DumpFiles, NoDumpWhenTheNextFileAlreadyExists) {
    // The order of the arguments matters: the file can be put in the way only after --init, when
    // there is a next dump path, and before the filter is called.
    HostRun run =
        runHost({L"--install-previous-filter", L"--previous-filter", L"continue", L"--options", L"0x1", L"--init",
                 L"app2", L"--callbacks", L"2", L"--precreate-next-dump", L"--call-filter", L"0xC0000005"});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    const HostLine* precreated = run.first("precreated");
    const HostLine* crash2 = run.first("crash2");
    const HostLine* result = run.first("call-filter");
    ASSERT_TRUE(precreated && crash2 && result) << run.describe();
    ASSERT_EQ((*precreated)["created"], "yes");
    // The host is told of the failed attempt, and the filter passes the
    // exception on to the previous filter.
    EXPECT_NE(run.first("previous-filter"), nullptr);
    EXPECT_EQ((*result)["result"], "0");
    std::wstring existing = wideText((*precreated)["path"]);
    // The file's name is the id of the failed dump, which proves that the attempt really met this
    // file.
    EXPECT_EQ(fileStem(existing), (*crash2)["dump_id"]);
    EXPECT_EQ(fileSize(existing), 0) << "the existing file is left alone";
    // The list holds this file alone, so the library did not fall back to another name.
    EXPECT_EQ(dumpFiles(), std::vector<std::wstring>{existing});
}

TEST_F(DumpFiles, EveryInitialisationKeepsTheDumpDirectoryBounded) {
    // Each run leaves its handler's directory (with an empty file where its
    // next dump would go); the next runs prune the oldest beyond two.
    std::vector<std::wstring> handlerDirectories;
    // With --max 2 the first three runs find zero, one and two earlier directories and remove
    // none; the fourth is the first to find too many.
    for (int i = 0; i < 4; ++i) {
        HostRun run = runHost({L"--max", L"2", L"--options", L"0x1", L"--init", L"app2", L"--precreate-next-dump"});
        const HostLine* precreated = run.first("precreated");
        ASSERT_TRUE(precreated != nullptr && (*precreated)["created"] == "yes") << run.describe();
        std::wstring path = wideText((*precreated)["path"]);
        // Cutting at the last backslash leaves the directory of that run's handler, which is the
        // unit that pruning removes.
        handlerDirectories.push_back(path.substr(0, path.find_last_of(L'\\')));
        Sleep(50);  // distinct last-write times
    }
    // The fourth initialisation found three entries and removed the oldest.
    EXPECT_EQ(GetFileAttributesW(handlerDirectories[0].c_str()), INVALID_FILE_ATTRIBUTES);
    for (size_t i = 1; i < handlerDirectories.size(); ++i)
        EXPECT_NE(GetFileAttributesW(handlerDirectories[i].c_str()), INVALID_FILE_ATTRIBUTES) << i;
    // Three files remain, one more than the limit: pruning keeps two earlier directories, and the
    // fourth run then adds its own. Each holds one empty file.
    EXPECT_EQ(findAllFiles(dumpDirectory()).size(), 3u);
}

// ---- Options that depend on an attached debugger ----

struct DebuggerDumpCase {
    const wchar_t* options;
    const char* result;
    // The number of dump files expected; 0 also means that the returned path must be empty.
    size_t dumps;
};

void PrintTo(const DebuggerDumpCase& value, std::ostream* out) { *out << "options " << narrowText(value.options); }

class OnDemandUnderDebugger : public UnderDebugger, public ::testing::WithParamInterface<DebuggerDumpCase> {};

// The answer and the dump are checked separately, because under a debugger one option governs each
// of them.
TEST_P(OnDemandUnderDebugger, OptionsDecideDumpAndResult) {
    HostRun run = runHost(
        {L"--options", GetParam().options, L"--init", L"app2", L"--debugger", L"--generate", L"pointers=record"},
        underDebugger());
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    const HostLine* generate = run.first("generate");
    ASSERT_NE(generate, nullptr) << run.describe();
    EXPECT_EQ((*generate)["result"], GetParam().result);
    EXPECT_EQ(dumpFiles().size(), GetParam().dumps);
    // Compares two conditions, so it covers both directions: a path is returned exactly when a
    // dump was written.
    EXPECT_EQ((*generate)["path"].empty(), GetParam().dumps == 0);
}

// 0x151 is 0x111 plus 0x40: no dump, but the answer 1 remains. 0x351 adds 0x200 and loses the
// answer too. 0x311 is 0x111 plus 0x200 without 0x40, so the dump is written and only the answer
// is suppressed.
INSTANTIATE_TEST_SUITE_P(Options, OnDemandUnderDebugger,
                         ::testing::Values(
                             // 0x40: no dump under a debugger.
                             DebuggerDumpCase{L"0x151", "1", 0},
                             // 0x200: result 0 under a debugger.
                             DebuggerDumpCase{L"0x351", "0", 0}, DebuggerDumpCase{L"0x311", "0", 1}),
                         [](const ::testing::TestParamInfo<DebuggerDumpCase>& info) {
                             return "options_" + narrowText(info.param.options);
                         });

// ---- Process report details ----

class ReportDetails : public HostTest {};

TEST_F(ReportDetails, DumpDirectoryWithOrWithoutTrailingBackslashAnswersTheSame) {
    // The host is started without the fixture's own directory so that the test can pass --dir
    // itself. Both spellings must be reported back without the trailing backslash.
    for (const std::wstring& directory : {dumpDirectory(), dumpDirectory() + L"\\"}) {
        HostRun run = runHostWithoutDirectory(
            {L"--dir", directory, L"--options", L"0x1", L"--init", L"app2", L"--report", L"size=260"});
        const HostLine* report = run.first("report");
        ASSERT_NE(report, nullptr) << run.describe();
        EXPECT_EQ((*report)["hr"], "0x0");
        EXPECT_EQ((*report)["dir"], narrowText(dumpDirectory()));
        EXPECT_TRUE(std::regex_match((*report)["report_id"],
                                     std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
            << (*report)["report_id"];
        // The usual text form of a GUID: 32 digits and 4 hyphens make 36 characters.
        EXPECT_EQ((*report)["dump_id"].size(), 36u);
        EXPECT_NE((*report)["dump_id"], (*report)["report_id"]);
    }
}

// The three reports come from one run with no dump between them, so their identifiers are equal
// and the short texts can be compared with the full one.
TEST_F(ReportDetails, ShortBuffersAreCutAndTerminated) {
    HostRun run = runHost({L"--options", L"0x1", L"--init", L"app2", L"--report", L"size=260", L"--report", L"size=10",
                           L"--report", L"size=1"});
    std::vector<const HostLine*> reports = run.all("report");
    ASSERT_EQ(reports.size(), 3u) << run.describe();
    const HostLine& full = *reports[0];
    const HostLine& ten = *reports[1];
    const HostLine& one = *reports[2];
    for (const char* key : {"dir", "report_id", "dump_id"}) {
        // Ten characters hold nine and the terminator; one character holds the terminator alone.
        // Cutting is not reported as an error, as both calls still answer 0x0.
        EXPECT_EQ(ten[key], full[key].substr(0, 9)) << key;
        EXPECT_EQ(one[key], "") << key;
    }
    EXPECT_EQ(ten["hr"], "0x0");
    EXPECT_EQ(one["hr"], "0x0");
}

// One refused call: the keys that spoil it and the HRESULT expected. 0x80004003 is E_POINTER and
// 0x80070057 is E_INVALIDARG.
struct ReportArguments {
    const char* name;
    const wchar_t* keys;
    const char* hr;
};

void PrintTo(const ReportArguments& value, std::ostream* out) { *out << value.name; }

class ReportDetailsArguments : public HostTest, public ::testing::WithParamInterface<ReportArguments> {};

// Arguments are refused before anything is written. A buffer that was passed still reads
// "unchanged", and one that was withheld reads "<null>", so either text is accepted for each key.
TEST_P(ReportDetailsArguments, RefusedArgumentsLeaveEveryBufferUntouched) {
    HostRun run = runHost({L"--options", L"0x1", L"--init", L"app2", L"--report", GetParam().keys});
    const HostLine* report = run.first("report");
    ASSERT_NE(report, nullptr) << run.describe();
    EXPECT_EQ((*report)["hr"], GetParam().hr);
    for (const char* key : {"dir", "report_id", "dump_id"})
        EXPECT_TRUE((*report)[key] == "unchanged" || (*report)[key] == "<null>") << key << ": " << (*report)[key];
}

INSTANTIATE_TEST_SUITE_P(Arguments, ReportDetailsArguments,
                         ::testing::Values(ReportArguments{"no_report_id_buffer", L"report=0", "0x80004003"},
                                           ReportArguments{"no_directory_buffer", L"dir=0", "0x80004003"},
                                           ReportArguments{"size_zero", L"size=0", "0x80070057"}),
                         [](const ::testing::TestParamInfo<ReportArguments>& info) { return info.param.name; });

// The dump id is the one optional buffer: leaving out the report id or the directory is refused,
// but here the call succeeds and still fills the directory.
TEST_F(ReportDetails, NoDumpIdBufferIsAllowed) {
    HostRun run = runHost({L"--options", L"0x1", L"--init", L"app2", L"--report", L"dumpid=0"});
    const HostLine* report = run.first("report");
    ASSERT_NE(report, nullptr) << run.describe();
    EXPECT_EQ((*report)["hr"], "0x0");
    EXPECT_EQ((*report)["dir"], narrowText(dumpDirectory()));
    EXPECT_EQ((*report)["dump_id"], "<null>");
}

// The two dumps take different ways: pointers=none counts as kind 0 and is written on the calling
// thread, pointers=record goes to the handler thread. Each must use up the announced id and bring
// a new one.
TEST_F(ReportDetails, DumpIdChangesAfterEveryDump) {
    HostRun run =
        runHost({L"--options", L"0x11", L"--init", L"app2", L"--report", L"size=260", L"--generate", L"pointers=none",
                 L"--report", L"size=260", L"--generate", L"pointers=record", L"--report", L"size=260"});
    std::vector<const HostLine*> reports = run.all("report");
    std::vector<const HostLine*> generates = run.all("generate");
    ASSERT_EQ(reports.size(), 3u) << run.describe();
    ASSERT_EQ(generates.size(), 2u);
    // A set drops duplicates, so three entries mean that no id was announced twice.
    std::set<std::string> ids;
    for (const HostLine* report : reports) ids.insert((*report)["dump_id"]);
    EXPECT_EQ(ids.size(), 3u) << run.describe();
    // Each dump took the id that was announced just before it.
    EXPECT_EQ((*generates[0])["path"], narrowText(dumpPathFromReport(*reports[0])));
    EXPECT_EQ((*generates[1])["path"], narrowText(dumpPathFromReport(*reports[1])));
    EXPECT_EQ((*reports[0])["report_id"], (*reports[2])["report_id"]) << "the handler keeps its identifier";
}

// The first report comes before --init and the second after --cleanup, so having no handler yet
// and having one no longer must look the same.
TEST_F(ReportDetails, WithoutAHandlerAnswersFalseWithEmptyBuffers) {
    HostRun run = runHost(
        {L"--report", L"size=260", L"--options", L"0x1", L"--init", L"app2", L"--cleanup", L"--report", L"size=260"});
    std::vector<const HostLine*> reports = run.all("report");
    ASSERT_EQ(reports.size(), 2u) << run.describe();
    for (const HostLine* report : reports) {
        // 0x1 is S_FALSE, a success code: having no handler is not an error. Unlike refused
        // arguments, this case does write to the buffers and leaves them empty.
        EXPECT_EQ((*report)["hr"], "0x1");
        EXPECT_EQ((*report)["dir"], "");
        EXPECT_EQ((*report)["report_id"], "");
        EXPECT_EQ((*report)["dump_id"], "");
    }
}

// ---- Server messages ----

TEST_F(ReportDetails, MessagesToTheServerAnswerZeroInProcessAndWithoutAHandler) {
    // The first message is sent before --init, the other two by an in-process handler, with two
    // different message numbers. The count below makes sure that the loop really sees all three
    // answers.
    HostRun run = runHost({L"--send-message", L"1", L"--options", L"0x1", L"--init", L"app2", L"--send-message", L"1",
                           L"--send-message", L"3"});
    std::vector<const HostLine*> sends = run.all("send-message");
    ASSERT_EQ(sends.size(), 3u) << run.describe();
    for (const HostLine* send : sends) EXPECT_EQ((*send)["result"], "0");
}
