// The fast-fail module under a harness that plays the error-reporting host:
// Wine has none (a fast-fail just ends the process there). A child process
// prepares itself as a protected process does and stops a thread where it
// would fast-fail; the test builds the runtime-exception information for
// that thread (its handles, a record, its context), calls the module's
// callback as the host would, and checks the claim and the dump.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fastfail/FastFailContext.h"
#include "fastfail/RuntimeExceptionInformation.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HostRun.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.h"

using namespace zefr_test;
using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueModule;

namespace {

constexpr DWORD StackBufferOverrun = 0xC0000409;
constexpr DWORD HeapCorruption = 0xC0000374;
constexpr DWORD AccessViolation = 0xC0000005;
constexpr ULONG_PTR StackCookieCheckFailure = 2;  // the fast-fail code of a /GS failure
constexpr DWORD StartBound = 30000;
const DWORD LongerSize = sizeof(ZEFR::RuntimeExceptionInformation);

// The module as the error-reporting host loads it.
class FastFailModule {
public:
    FastFailModule() : module_(LoadLibraryW(programBesideThisOne(L"zefrFastFail.dll").c_str())) {
        if (!module_) return;
        event_ = reinterpret_cast<ZEFR::OutOfProcessExceptionEventFunction>(
            reinterpret_cast<void*>(GetProcAddress(module_.get(), "OutOfProcessExceptionEventCallback")));
        signature_ = reinterpret_cast<ZEFR::OutOfProcessExceptionEventSignatureFunction>(
            reinterpret_cast<void*>(GetProcAddress(module_.get(), "OutOfProcessExceptionEventSignatureCallback")));
        debuggerLaunch_ = reinterpret_cast<ZEFR::OutOfProcessExceptionEventDebuggerLaunchFunction>(
            reinterpret_cast<void*>(GetProcAddress(module_.get(), "OutOfProcessExceptionEventDebuggerLaunchCallback")));
    }
    bool loaded() const { return event_ && signature_ && debuggerLaunch_; }

    struct Answer {
        HRESULT result = E_UNEXPECTED;
        BOOL claimed = -1;
        std::wstring eventName;
        DWORD eventNameSize = 0;
        DWORD signatureCount = 0;
    };
    Answer event(const void* context, const ZEFR::RuntimeExceptionInformation& information,
                 DWORD eventNameCapacity = 64) const {
        Answer answer;
        std::vector<wchar_t> name(eventNameCapacity + 1, L'\0');
        answer.eventNameSize = eventNameCapacity;
        answer.result = event_(const_cast<void*>(context), &information, &answer.claimed, name.data(),
                               &answer.eventNameSize, &answer.signatureCount);
        answer.eventName = name.data();
        return answer;
    }
    ZEFR::OutOfProcessExceptionEventSignatureFunction signature() const { return signature_; }
    ZEFR::OutOfProcessExceptionEventDebuggerLaunchFunction debuggerLaunch() const { return debuggerLaunch_; }

private:
    UniqueModule module_;
    ZEFR::OutOfProcessExceptionEventFunction event_ = nullptr;
    ZEFR::OutOfProcessExceptionEventSignatureFunction signature_ = nullptr;
    ZEFR::OutOfProcessExceptionEventDebuggerLaunchFunction debuggerLaunch_ = nullptr;
};

// zefr_fastfail_host.exe with one thread stopped where it would fast-fail.
class FrozenHost {
public:
    explicit FrozenHost(const std::vector<std::wstring>& arguments)
        : child_(programBesideThisOne(L"zefr_fastfail_host.exe"), arguments) {}

    // Waits for the host's report and for its thread to stop.
    ::testing::AssertionResult start() {
        if (child_.waitForOutputLine("frozen", StartBound).empty())
            return ::testing::AssertionFailure() << "the host never froze: " << child_.output() << child_.errors();
        for (const HostLine& line : parseHostOutput(child_.output())) {
            if (line.event == "block") block_ = line;
            if (line.event == "frozen") threadId_ = static_cast<DWORD>(line.number("thread"));
        }
        thread_.reset(
            OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME | THREAD_QUERY_INFORMATION, FALSE, threadId_));
        if (!thread_) return ::testing::AssertionFailure() << "OpenThread failed: " << GetLastError();
        // The thread suspends itself; until it has, a suspension here finds
        // it running (previous count 0) and is undone.
        ULONGLONG deadline = GetTickCount64() + StartBound;
        while (GetTickCount64() < deadline) {
            DWORD previous = SuspendThread(thread_.get());
            ResumeThread(thread_.get());
            if (previous != static_cast<DWORD>(-1) && previous > 0) return ::testing::AssertionSuccess();
            Sleep(5);
        }
        return ::testing::AssertionFailure() << "the host's thread never stopped";
    }

    const HostLine& block() const { return block_; }
    const void* contextAddress() const { return reinterpret_cast<const void*>(block_.number("context")); }
    std::string nextDumpId() const { return block_["nextId"]; }
    std::string firstDumpId() const { return block_["firstId"]; }
    DWORD threadId() const { return threadId_; }
    HANDLE process() const { return child_.process(); }

    // What the error-reporting host gives the module for a crash with this
    // code on the stopped thread.
    ZEFR::RuntimeExceptionInformation crash(DWORD code, DWORD size = ZEFR::RuntimeExceptionInformationShortSize) {
        ZEFR::RuntimeExceptionInformation information = {};
        information.dwSize = size;
        information.hProcess = child_.process();
        information.hThread = thread_.get();
        information.context.ContextFlags = CONTEXT_FULL;
        GetThreadContext(thread_.get(), &information.context);
        information.exceptionRecord.ExceptionCode = code;
        information.exceptionRecord.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
        information.exceptionRecord.ExceptionAddress = reinterpret_cast<void*>(information.context.Rip);
        information.exceptionRecord.NumberParameters = 1;
        information.exceptionRecord.ExceptionInformation[0] = StackCookieCheckFailure;
        information.bIsFatal = TRUE;
        return information;
    }

private:
    ChildProcess child_;
    HostLine block_;
    DWORD threadId_ = 0;
    UniqueHandle thread_;
};

class FastFailModuleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(module_.loaded()) << "zefrFastFail.dll or its callbacks not found"; }

    // The handler's dump directory, not made yet: the module makes it.
    std::wstring dumpDirectory() const { return directory_.file(L"dumps"); }
    std::wstring dumpPath(const std::string& id, const wchar_t* extension) const {
        return dumpDirectory() + L"\\" + wideText(id) + extension;
    }
    std::vector<std::wstring> allFiles() const { return findAllFiles(directory_.path()); }

    FastFailModule module_;
    TemporaryDirectory directory_{L"zefr-fastfail"};
};

// A directory text with its length, as a process would store it.
void setDirectory(ZEFR::FastFailContextBlock& block, const wchar_t* text) {
    std::memset(block.dumpDirectory, 0, sizeof(block.dumpDirectory));
    wcsncpy_s(block.dumpDirectory, text, _TRUNCATE);
    block.dumpDirectoryLength = static_cast<uint32_t>(wcslen(block.dumpDirectory));
}

std::string describeFiles(const std::vector<std::wstring>& files) {
    std::string text;
    for (const std::wstring& file : files) text += narrowText(file) + "\n";
    return text.empty() ? "no files" : text;
}

}  // namespace

// The crashes the module is for, in the record's two sizes: up to the report
// id (older systems) and with the fields that Windows 10 appends.
struct ClaimedCrash {
    const char* name;
    DWORD code;
    DWORD size;
};

void PrintTo(const ClaimedCrash& crash, std::ostream* out) { *out << crash.name; }

class FastFailClaim : public FastFailModuleTest, public ::testing::WithParamInterface<ClaimedCrash> {};

TEST_P(FastFailClaim, WritesTheDumpUnderThePreparedIdAndClaimsTheCrash) {
    FrozenHost host({L"registered", dumpDirectory()});
    ASSERT_TRUE(host.start());
    ASSERT_EQ(host.block()["registered"], "1");
    ZEFR::RuntimeExceptionInformation information = host.crash(GetParam().code, GetParam().size);

    // A name buffer too small: the host hears the size and calls again;
    // nothing may be written before.
    FastFailModule::Answer tooSmall = module_.event(host.contextAddress(), information, 3);
    EXPECT_EQ(tooSmall.result, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(tooSmall.eventNameSize, 13u);
    EXPECT_TRUE(allFiles().empty()) << describeFiles(allFiles());

    FastFailModule::Answer answer = module_.event(host.contextAddress(), information);
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.claimed, TRUE);
    EXPECT_EQ(answer.eventName, L"zefrFastFail");
    EXPECT_EQ(answer.signatureCount, 2u);

    // One file: the dump under the id that the process renewed last.
    std::vector<std::wstring> files = allFiles();
    std::wstring expected = dumpPath(host.nextDumpId(), L".dmp");
    ASSERT_EQ(files.size(), 1u) << describeFiles(files);
    EXPECT_EQ(CompareStringOrdinal(files[0].c_str(), -1, expected.c_str(), -1, TRUE), CSTR_EQUAL)
        << describeFiles(files) << "expected " << narrowText(expected);
    DWORD attributes = GetFileAttributesW(expected.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << "the finished dump is not hidden";

    minidump::MinidumpFile dump = minidump::readMinidumpFile(expected);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, GetParam().code);
    EXPECT_EQ(dump.exception->threadId, host.threadId());
    ASSERT_EQ(dump.exception->parameters.size(), 1u);
    EXPECT_EQ(dump.exception->parameters[0], StackCookieCheckFailure);
    EXPECT_NE(dump.thread(host.threadId()), nullptr) << "the crashed thread is in the thread list";
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(dump.threadIds->validity,
              ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS | ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID);
    EXPECT_EQ(dump.threadIds->writerThreadId, 0u);
    EXPECT_EQ(dump.threadIds->requestingThreadId, host.threadId());
}

INSTANTIATE_TEST_SUITE_P(Crashes, FastFailClaim,
                         ::testing::Values(ClaimedCrash{"StackBufferOverrun", StackBufferOverrun,
                                                        ZEFR::RuntimeExceptionInformationShortSize},
                                           ClaimedCrash{"HeapCorruptionWithTheLongerRecord", HeapCorruption,
                                                        LongerSize}),
                         [](const ::testing::TestParamInfo<ClaimedCrash>& info) { return info.param.name; });

// Crashes the module must leave to the system: nothing claimed, nothing
// written, not even the directory.
TEST_F(FastFailModuleTest, LeavesCrashesOfOthersAndOtherCrashesAlone) {
    struct Case {
        const char* name;
        std::vector<std::wstring> arguments;
        DWORD code;
        DWORD size;
        bool nullContext;
    };
    const std::wstring directory = dumpDirectory();
    const Case cases[] = {
        {"a process that never registered", {L"unregistered"}, StackBufferOverrun, LongerSize, false},
        {"a process whose registration ended", {L"released", directory}, StackBufferOverrun, LongerSize, false},
        {"an access violation", {L"registered", directory}, AccessViolation, LongerSize, false},
        {"a record that stops before the context",
         {L"registered", directory},
         StackBufferOverrun,
         ZEFR::RuntimeExceptionInformationMinimumSize - 1,
         false},
        {"no context address", {L"registered", directory}, StackBufferOverrun, LongerSize, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrozenHost host(c.arguments);
        ASSERT_TRUE(host.start());
        FastFailModule::Answer answer =
            module_.event(c.nullContext ? nullptr : host.contextAddress(), host.crash(c.code, c.size));
        EXPECT_EQ(answer.result, S_OK);
        EXPECT_EQ(answer.claimed, FALSE);
        EXPECT_TRUE(allFiles().empty()) << describeFiles(allFiles());
        EXPECT_EQ(GetFileAttributesW(directory.c_str()), INVALID_FILE_ATTRIBUTES) << "no directory made";
    }
}

// A crashed process may hand the module anything: each bad field on its own
// makes the block refused, and then nothing is written. The same block
// unspoilt is claimed at the end, so each refusal is the field's doing.
TEST_F(FastFailModuleTest, RefusesABlockWithABadFieldAndWritesNothing) {
    FrozenHost host({L"registered", dumpDirectory()});
    ASSERT_TRUE(host.start());
    ASSERT_EQ(host.block()["registered"], "1");
    ZEFR::FastFailContextBlock original = {};
    SIZE_T read = 0;
    ASSERT_TRUE(ReadProcessMemory(host.process(), host.contextAddress(), &original, sizeof(original), &read));
    ASSERT_EQ(read, sizeof(original));

    using Block = ZEFR::FastFailContextBlock;
    struct Case {
        const char* name;
        void (*spoil)(Block&);
    };
    // clang-format off
    const Case cases[] = {
        {"another mark",                     [](Block& b) { b.magic ^= 1; }},
        {"another size",                     [](Block& b) { b.size += 2; }},
        {"an unknown dump type",             [](Block& b) { b.dumpType = 2; }},
        {"a dumped flag of neither value",   [](Block& b) { b.crashDumped = 7; }},
        {"an upper-case id",                 [](Block& b) { b.nextDumpId[0] = L'A'; }},
        {"an id without its hyphen",         [](Block& b) { b.nextDumpId[8] = L'0'; }},
        {"an id too long",                   [](Block& b) { b.nextDumpId[36] = L'0'; }},
        {"a directory of no length",         [](Block& b) { b.dumpDirectoryLength = 0; }},
        {"a length past the terminator",     [](Block& b) { b.dumpDirectoryLength += 1; }},
        {"a length short of the terminator", [](Block& b) { b.dumpDirectoryLength -= 1; }},
        {"a length past the field",          [](Block& b) { b.dumpDirectoryLength = 0xFFFFFFF0u; }},
        {"a directory without a terminator", [](Block& b) {
             for (wchar_t& c : b.dumpDirectory) c = L'a';
             b.dumpDirectoryLength = ZEFR::FastFailDirectoryCapacity; }},
        {"a directory too long",             [](Block& b) {
             std::wstring text = L"C:\\" + std::wstring(ZEFR::FastFailDirectoryLimit, L'd');
             setDirectory(b, text.c_str()); }},
        {"a relative directory",             [](Block& b) { setDirectory(b, L"dumps\\here"); }},
        {"a device path",                    [](Block& b) { setDirectory(b, L"\\\\?\\C:\\dumps"); }},
        {"a way up",                         [](Block& b) { setDirectory(b, L"C:\\dumps\\..\\elsewhere"); }},
        {"a stream",                         [](Block& b) { setDirectory(b, L"C:\\dumps:hidden"); }},
    };
    // clang-format on
    ZEFR::RuntimeExceptionInformation information = host.crash(StackBufferOverrun);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block spoilt = original;
        c.spoil(spoilt);
        SIZE_T written = 0;
        ASSERT_TRUE(WriteProcessMemory(host.process(), const_cast<void*>(host.contextAddress()), &spoilt,
                                       sizeof(spoilt), &written));
        FastFailModule::Answer answer = module_.event(host.contextAddress(), information);
        EXPECT_EQ(answer.result, S_OK);
        EXPECT_EQ(answer.claimed, FALSE);
        EXPECT_TRUE(allFiles().empty()) << describeFiles(allFiles());
    }

    SIZE_T written = 0;
    ASSERT_TRUE(WriteProcessMemory(host.process(), const_cast<void*>(host.contextAddress()), &original,
                                   sizeof(original), &written));
    EXPECT_EQ(module_.event(host.contextAddress(), information).claimed, TRUE);
    EXPECT_TRUE(fileExists(dumpPath(host.nextDumpId(), L".dmp"))) << describeFiles(allFiles());
}

// An abort that the library dumped fast-fails afterwards in the Universal
// CRT: the crash is the library's, with its dump already written.
TEST_F(FastFailModuleTest, WritesNoSecondDumpForACrashTheLibraryDumped) {
    FrozenHost host({L"registered", dumpDirectory(), L"dumped"});
    ASSERT_TRUE(host.start());
    FastFailModule::Answer answer = module_.event(host.contextAddress(), host.crash(StackBufferOverrun));
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.claimed, TRUE);
    EXPECT_TRUE(allFiles().empty()) << describeFiles(allFiles());
}

// A dump of that name is kept as it is; the module's own file goes, and the
// crash is left to the system.
TEST_F(FastFailModuleTest, KeepsAnExistingDumpOfTheNameAndLeavesNoTemporaryFile) {
    FrozenHost host({L"registered", dumpDirectory()});
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(CreateDirectoryW(dumpDirectory().c_str(), nullptr));
    std::wstring existing = dumpPath(host.nextDumpId(), L".dmp");
    const std::vector<uint8_t> content = {'k', 'e', 'e', 'p'};
    writeFileBytes(existing, content);

    FastFailModule::Answer answer = module_.event(host.contextAddress(), host.crash(StackBufferOverrun));
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.claimed, FALSE);
    EXPECT_EQ(readFileBytes(existing), content);
    std::vector<std::wstring> files = allFiles();
    EXPECT_EQ(files.size(), 1u) << describeFiles(files);
    EXPECT_FALSE(fileExists(dumpPath(host.nextDumpId(), L".tmp")));
}

// The report's signature: the code and the address of the crash, in the
// buffers the host gives, or the size a buffer needs.
// A disk too small for the dump: the writer may report success for a file
// cut short (Wine's does), and such a file never becomes a ".dmp". Needs the
// small file system that the test script mounts when it runs as root.
TEST_F(FastFailModuleTest, LeavesNoDumpOnADiskTooSmallForIt) {
    const std::wstring smallDisk = smallFileSystem();
    if (smallDisk.empty())
        GTEST_SKIP() << "ZEFR_SMALL_FS is not set: scripts/test mounts a small tmpfs and names it there when it runs "
                        "as root";
    const std::wstring folder = smallDisk + L"\\fastfail-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring root = folder + L"\\dumps";
    struct RemovedAfterwards {
        std::wstring path;
        ~RemovedAfterwards() { removeTree(path); }
    } cleanup{folder};
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
    // Less room than any dump of the host needs; the filler lies outside
    // the folder of the dumps.
    fillLeaving(folder + L"\\filler", 300 * 1024);
    if (HasFatalFailure()) return;
    FrozenHost host({L"registered", root + L"\\dumps"});
    ASSERT_TRUE(host.start());
    FastFailModule::Answer answer = module_.event(host.contextAddress(), host.crash(StackBufferOverrun));
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.claimed, FALSE);
    EXPECT_TRUE(findAllFiles(root).empty()) << describeFiles(findAllFiles(root));
}

TEST_F(FastFailModuleTest, SignatureNamesTheCodeAndTheAddress) {
    ZEFR::RuntimeExceptionInformation information = {};
    information.dwSize = LongerSize;
    information.exceptionRecord.ExceptionCode = StackBufferOverrun;
    information.exceptionRecord.ExceptionAddress = reinterpret_cast<void*>(0x7ff612345678ull);
    struct Expected {
        DWORD index;
        const wchar_t* name;
        const wchar_t* value;
    };
    const Expected expected[] = {{0, L"ExceptionCode", L"c0000409"}, {1, L"ExceptionAddress", L"00007ff612345678"}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.index);
        wchar_t name[64] = {}, value[64] = {};
        DWORD nameSize = 64, valueSize = 64;
        EXPECT_EQ(module_.signature()(nullptr, &information, e.index, name, &nameSize, value, &valueSize), S_OK);
        EXPECT_STREQ(name, e.name);
        EXPECT_STREQ(value, e.value);
        EXPECT_EQ(valueSize, wcslen(e.value) + 1);
    }
    wchar_t name[4] = {}, value[64] = {};
    DWORD nameSize = 4, valueSize = 64;
    EXPECT_EQ(module_.signature()(nullptr, &information, 0, name, &nameSize, value, &valueSize),
              HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(nameSize, 14u);
    wchar_t thirdName[64] = {};
    nameSize = 64;
    EXPECT_EQ(module_.signature()(nullptr, &information, 2, thirdName, &nameSize, value, &valueSize), E_INVALIDARG);

    BOOL custom = TRUE, autolaunch = TRUE;
    EXPECT_EQ(module_.debuggerLaunch()(nullptr, &information, &custom, nullptr, nullptr, &autolaunch), S_OK);
    EXPECT_EQ(custom, FALSE);
    EXPECT_EQ(autolaunch, FALSE);
}
