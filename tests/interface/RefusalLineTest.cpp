// Every refused call writes one line to the debugger output that names the
// export, its result, the rule that refused it and the argument.
#include <functional>

#include "tests/interface/DebugOutputCapture.h"
#include "tests/interface/InterfaceFixture.h"

using namespace zefr_test;

namespace {

// Provokes refusals from the exported functions and checks both the result and the text written to
// the debugger output. A test builds a table of cases, each a deferred call with its expected
// result and text fragments, and hands it to the fixture's check(). That runs them in order
// against one shared capture, emptied before each call, so a line belongs to the call just made.
// State does carry over between cases: the handler, slots and callbacks set up before a table
// decide which rule its calls run into.
struct RefusalCase {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expected;
    // Each must appear in the one line written.
    std::vector<std::wstring> parts;
};

void restoreA(void*) {}
// Not registered anywhere in these tests, so unregistering it meets the "not registered" rule
// while restoreA is registered.
void restoreB(void*) {}

class RefusalLineTest : public InterfaceTest {
protected:
    // Runs each case and checks its result and its one line.
    void check(const std::vector<RefusalCase>& cases) {
        for (const RefusalCase& c : cases) {
            // Without this, lines of the previous case or of the test's setup would be counted for
            // this call.
            capture_.clear();
            EXPECT_EQ(c.expected, c.call()) << c.what;
            std::vector<std::wstring> ours;
            // Other code in the process may write debugger output too, so lines that do not start
            // with the library's prefix are left out of the count.
            for (const std::wstring& line : capture_.lines())
                if (line.rfind(L"zefrInterface: ", 0) == 0) ours.push_back(line);
            // A failed ASSERT returns from check() alone: the remaining cases are skipped, but the
            // calling test goes on after its check() call. It also guards ours[0] below.
            ASSERT_EQ(1u, ours.size()) << c.what;
            const std::wstring& line = ours[0];
            // The capture strips trailing terminators, so the newline is the last character here.
            // The line cannot be empty, since it matched the prefix.
            EXPECT_EQ(L'\n', line.back()) << c.what;
            // Fragments are searched for independently; their order in the line is not checked.
            for (const std::wstring& part : c.parts)
                EXPECT_NE(std::wstring::npos, line.find(part))
                    << c.what << ": no \"" << std::string(part.begin(), part.end()) << "\" in "
                    << std::string(line.begin(), line.end());
        }
    }

    // Made with the fixture object, before SetUp runs, so it also collects what setup writes. The
    // capture is found through one static pointer, so a second one alive at the same time would
    // take over its lines.
    DebugOutputCapture capture_;
};

}  // namespace

TEST_F(RefusalLineTest, InitialisingRefusalsNameTheRuleAndTheArgument) {
    // With no vectored handler installed no line would be collected, and every case would fail
    // with a misleading count of 0.
    ASSERT_TRUE(capture_.installed());
    const std::wstring file = directory_ / L"a-file";
    writeFileBytes(file, {1, 2, 3});
    // The parent folder is absent as well, which is why Windows reports error 3 (path not found)
    // and not 2 (file not found).
    const std::wstring missing = directory_ / L"missing\\app";
    const ZEFR_APPLICATION_INFORMATION* record = record_.get();
    // The inner lambda copies the directory pointer, not its text, so the strings passed in must
    // outlive check(); that is why d, missing and file are named locals.
    auto init2 = [record](const wchar_t* directory, size_t size, uint32_t level) {
        return [=] { return zefr_initializeApplication2(directory, record, size, 0, 7, false, level); };
    };
    const std::wstring d = dir();
    // Cases are built to get past earlier rules and stop at one. "C:\dumps" has a single backslash
    // and ends with E_INVALIDARG, while "dumps\app\x" has two, passes that rule and is refused
    // with E_ACCESSDENIED as not absolute. Size 2121 is one more than the accepted 2120, and level
    // 2 is the first above 1.
    std::vector<RefusalCase> cases = {
        {"null directory",
         init2(nullptr, 21568, 1),
         E_POINTER,
         {L"zefr_initializeApplication2 returned E_POINTER (0x80004003)", L"dumpDirectory is null"}},
        {"null record",
         [] { return zefr_initializeApplication(L"C:\\dumps\\app", nullptr, 21568, 0, 7, false); },
         E_POINTER,
         {L"zefr_initializeApplication returned E_POINTER", L"applicationInformation is null"}},
        {"forward slashes",
         init2(L"C:/dumps/app", 21568, 1),
         E_INVALIDARG,
         {L"returned E_INVALIDARG (0x80070057)", L"'/' is not taken as a separator",
          L"dumpDirectory = \"C:/dumps/app\""}},
        {"one backslash",
         init2(L"C:\\dumps", 21568, 1),
         E_INVALIDARG,
         {L"a backslash and a further one", L"dumpDirectory = \"C:\\dumps\""}},
        {"record size",
         init2(d.c_str(), 2121, 1),
         E_INVALIDARG,
         {L"neither 2120", L"applicationInformationSize = 2121 (0x849)"}},
        {"level", init2(d.c_str(), 21568, 2), E_INVALIDARG, {L"level is above 1", L"level = 2"}},
        {"relative directory",
         init2(L"dumps\\app\\x", 21568, 1),
         E_ACCESSDENIED,
         {L"returned E_ACCESSDENIED (0x80070005)", L"not an absolute path", L"dumpDirectory = \"dumps\\app\\x\""}},
        {"missing directory",
         init2(missing.c_str(), 21568, 1),
         E_ACCESSDENIED,
         {L"does not exist", L"Windows error 3", L"dumpDirectory = \"" + missing + L"\""}},
        {"a file", init2(file.c_str(), 21568, 1), E_ACCESSDENIED, {L"names a file, not a directory"}},
        {"no directory for if-needed",
         [] { return zefr_initializeIfNeeded(nullptr, 0, 7); },
         E_POINTER,
         {L"zefr_initializeIfNeeded returned E_POINTER", L"dumpDirectory is null"}},
        {"server required",
         [record, d] { return zefr_initializeApplication2(d.c_str(), record, 21568, 0, 7, true, 1); },
         E_NOINTERFACE,
         {L"returned E_NOINTERFACE (0x80004002)", L"requireServer is true"}},
    };
    check(cases);
    // No refused call may leave a handler behind; one would also turn later cases into "active
    // already" answers.
    EXPECT_EQ(nullptr, active());
}

TEST_F(RefusalLineTest, PruningThatFailsNamesTheDirectoryAndTheCount) {
    // Two handler directories; the older holds a read-only file, so pruning
    // to one cannot remove it (a file merely in use is skipped instead).
    const std::wstring older = directory_ / L"00000000-0000-0000-0000-000000000001";
    const std::wstring newer = directory_ / L"00000000-0000-0000-0000-000000000002";
    ASSERT_TRUE(CreateDirectoryW(older.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(newer.c_str(), nullptr));
    const std::wstring kept = older + L"\\kept.dmp";
    // The read-only attribute does not hinder this handle, which creates the file; it takes effect
    // for later attempts to delete it.
    HANDLE created = CreateFileW(kept.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, created);
    // Must be closed before pruning: a file in use would be skipped, and the call would not fail.
    CloseHandle(created);
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. This comes after
    // kept.dmp is created, because adding a file renews the directory's last write time.
    HANDLE olderHandle = CreateFileW(older.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, olderHandle);
    // The low half comes first. The high half 0x01000000 makes about 2^56 units of 100 ns, some
    // 228 years after 1601, so this directory is clearly the older.
    const FILETIME old = {0x10000000, 0x01000000};
    EXPECT_TRUE(SetFileTime(olderHandle, nullptr, nullptr, &old));
    CloseHandle(olderHandle);
    const ZEFR_APPLICATION_INFORMATION* record = record_.get();
    const std::wstring d = dir();
    check({{"pruning",
            [record, d] { return zefr_initializeApplication2(d.c_str(), record, 21568, 1, 7, false, 1); },
            E_ACCESSDENIED,
            {L"pruning the dump directory failed", L"dumpDirectory = \"" + d + L"\"", L"maximumDumpCount = 1"}}});
    // Windows does not delete a read-only file, so the attribute is removed to let the test
    // directory be emptied. This runs even when check() stopped early.
    SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(RefusalLineTest, RefusalsWithAHandlerNameTheSlotOrTheCallback) {
    // No handler is active in any of these, yet the null buffer and the size 0 give E_POINTER and
    // E_INVALIDARG, not S_FALSE: arguments are judged before the handler. A null dumpId is
    // accepted, as the third case shows.
    check({{"callbacks without handler",
            [] { return zefr_setApplicationCallbacks(nullptr, nullptr, nullptr, nullptr); },
            S_FALSE,
            {L"zefr_setApplicationCallbacks returned S_FALSE (0x00000001)", L"no handler is active"}},
           {"restore without handler",
            [] { return zefr_registerApplicationRestoreCallback(&restoreA, nullptr); },
            S_FALSE,
            {L"zefr_registerApplicationRestoreCallback returned S_FALSE", L"no handler is active"}},
           {"report details without handler",
            [] {
                wchar_t a[8], b[8];
                return zefr_getProcessReportDetails(a, b, nullptr, 8);
            },
            S_FALSE,
            {L"zefr_getProcessReportDetails returned S_FALSE", L"no handler is active"}},
           {"report details without a buffer",
            [] {
                wchar_t a[8];
                return zefr_getProcessReportDetails(a, nullptr, nullptr, 8);
            },
            E_POINTER,
            {L"zefr_getProcessReportDetails returned E_POINTER", L"reportId is null"}},
           {"report details of size 0",
            [] {
                wchar_t a[8], b[8];
                return zefr_getProcessReportDetails(a, b, nullptr, 0);
            },
            E_INVALIDARG,
            {L"zefr_getProcessReportDetails returned E_INVALIDARG", L"bufferSize is 0"}}});

    // Starts the record afresh, so that the loop below sees just the lines of the accepted calls.
    capture_.clear();
    ASSERT_EQ(S_OK, initialize());
    ZEFR_CallbackToken token = nullptr;
    ZEFR_HostCrashCallback2 crash2 = [](const wchar_t*, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {};
    // Fills the crash callback 2 slot for the refusal below and yields the token that the last
    // line of the test needs.
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks2(nullptr, crash2, nullptr, &token));
    ASSERT_EQ(S_OK, zefr_setAdditionalMiniDumpCallback(crash2));
    ASSERT_EQ(S_OK, registerRestore(&restoreA, nullptr));
    // Calls that were accepted wrote no line.
    for (const std::wstring& line : capture_.lines()) EXPECT_NE(0u, line.rfind(L"zefrInterface: ", 0));
    const ExceptionHandlerWrapper* handler = active();
    // These depend on the accepted calls above. The slot case passes only nulls and is still
    // refused, because the slot is taken whatever the argument. The token is written in upper
    // case, and the search is case-sensitive, hence 0x5EED for 0x5eed.
    check({
        {"level",
         [this] { return initialize(7, 1); },
         S_FALSE,
         {L"zefr_initializeApplication2 returned S_FALSE", L"active level = 1", L"level = 1"}},
        {"if needed",
         [this] { return zefr_initializeIfNeeded(dir(), 0, 7); },
         S_FALSE,
         {L"zefr_initializeIfNeeded returned S_FALSE", L"a handler is active already"}},
        {"crash callback 2 slot",
         [] { return zefr_setApplicationCallbacks2(nullptr, nullptr, nullptr, nullptr); },
         E_FAIL,
         {L"zefr_setApplicationCallbacks2 returned E_FAIL (0x80004005)", L"the crash callback 2 slot is taken"}},
        {"additional slot",
         [crash2] { return zefr_setAdditionalMiniDumpCallback(crash2); },
         E_FAIL,
         {L"the additional minidump callback slot is taken"}},
        {"token",
         [] { return zefr_clearApplicationCallbacks(reinterpret_cast<ZEFR_CallbackToken>(0x5eed)); },
         E_INVALIDARG,
         {L"the token is not the active handler's", L"token = 0x5EED"}},
        {"null restore",
         [] { return zefr_registerApplicationRestoreCallback(nullptr, nullptr); },
         E_INVALIDARG,
         {L"callback is null"}},
        {"restore twice",
         [] { return zefr_registerApplicationRestoreCallback(&restoreA, nullptr); },
         E_FAIL,
         {L"zefr_registerApplicationRestoreCallback returned E_FAIL", L"registered already"}},
        {"unregister unknown",
         [] { return zefr_unregisterApplicationRestoreCallback(&restoreB); },
         E_FAIL,
         {L"zefr_unregisterApplicationRestoreCallback returned E_FAIL", L"not registered"}},
    });
    // The same pointer shows that the refused initialisations neither replaced nor removed the
    // handler.
    EXPECT_EQ(handler, active());
    // The genuine token still works after the refused one, so that refusal cleared nothing.
    EXPECT_EQ(S_OK, zefr_clearApplicationCallbacks(token));
}

TEST_F(RefusalLineTest, AnOnDemandDumpOrAMessageThatDoesNotHappenSaysWhy) {
    wchar_t path[MAX_PATH];
    // The cast only fits the result into the table's HRESULT field. The expected 0 means that no
    // dump was written, or below that nothing was sent, and not S_OK.
    auto generate = [&path] { return static_cast<HRESULT>(zefr_generateDumpFile(nullptr, nullptr, path, MAX_PATH)); };
    auto send = [] { return static_cast<HRESULT>(zefr_sendMessageToServer(3, nullptr)); };
    check({{"no handler", generate, 0, {L"zefr_generateDumpFile wrote no dump: no handler is active"}},
           {"no handler to send", send, 0, {L"zefr_sendMessageToServer sent nothing: no handler is active"}}});
    // The same two calls now get past the handler check and are refused for a different reason.
    // Tests that do obtain dumps initialise with 0x11 or 0x17 instead of 0x7.
    ASSERT_EQ(S_OK, initialize(0x7));
    check({{"options", generate, 0, {L"wrote no dump: the options hold neither", L"options = 0x7"}},
           {"in-process", send, 0, {L"sent nothing: the handler has no crash server", L"messageType = 3"}}});
}
