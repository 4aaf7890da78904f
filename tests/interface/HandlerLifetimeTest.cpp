// A handler thread that a crash gave up on, still inside the host's filter
// when the host cleans up and initialises again. Every C++ allocation of
// this program lives on guard pages (GuardPageHeap.cpp), so a thread that
// touches the freed handler faults; a vectored handler counts every fault,
// also one that ends only that thread.
#include "tests/interface/InterfaceFixture.h"

#include "handler/HandlerThread.h"

using namespace zefr_test;

namespace {

constexpr DWORD FilterSleepMilliseconds = 20000;

HANDLE filterReturned = nullptr;
volatile LONG filterCalls = 0;
volatile LONG crashCallbacks = 0;

bool sleepingFilter(EXCEPTION_POINTERS*) {
    if (InterlockedIncrement(&filterCalls) == 1) {
        Sleep(FilterSleepMilliseconds);
        SetEvent(filterReturned);
    }
    return true;
}

void countCrash(const wchar_t*, EXCEPTION_POINTERS*) { InterlockedIncrement(&crashCallbacks); }

volatile LONG accessViolations = 0;
LONG WINAPI countAccessViolations(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) InterlockedIncrement(&accessViolations);
    return EXCEPTION_CONTINUE_SEARCH;
}

// The host's own filter, there before the library: it goes on with the
// program.
LONG WINAPI continuingFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_EXECUTION; }

class HandlerLifetime : public InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        filterReturned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetUnhandledExceptionFilter(&continuingFilter);
        faultCounter_ = AddVectoredExceptionHandler(1, &countAccessViolations);
    }
    void TearDown() override {
        InterfaceTest::TearDown();
        RemoveVectoredExceptionHandler(faultCounter_);
        CloseHandle(filterReturned);
    }
    void* faultCounter_ = nullptr;
};

}  // namespace

TEST_F(HandlerLifetime, ThreadGivenUpOnNeverUsesTheHandlerAfterCleanup) {
    ASSERT_EQ(S_OK, initialize(0x11));
    ZEFR_CallbackToken token = nullptr;
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks(&sleepingFilter, &countCrash, nullptr, &token));
    std::wstring firstDirectory = str(active()->handlerDumpDirectory());

    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    CONTEXT context = {};
    RtlCaptureContext(&context);
    EXCEPTION_POINTERS pointers = {&record, &context};
    // The library gives up on its handler thread, which sleeps in the host's
    // filter, and passes the crash to the host's filter, which goes on.
    EXPECT_EQ(EXCEPTION_CONTINUE_EXECUTION, zefr_getUnhandledExceptionHandler()(&pointers));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(filterReturned, 0)) << "the filter returned before the give-up";

    zefr_cleanup();
    ASSERT_EQ(S_OK, initialize(0x11));
    std::wstring secondDirectory = str(active()->handlerDumpDirectory());
    ASSERT_NE(firstDirectory, secondDirectory);

    // The old thread comes back from the filter meanwhile or after.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(filterReturned, FilterSleepMilliseconds + 30000));
    Sleep(2000);
    wchar_t path[MAX_PATH] = {};
    zefr_generateDumpFile(nullptr, nullptr, path, MAX_PATH);
    ASSERT_NE(L'\0', path[0]) << "the new handler writes its dump";
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path)) << "the path names a file that exists";

    EXPECT_EQ(0, accessViolations) << "a thread touched freed memory";
    EXPECT_EQ(0, crashCallbacks) << "the given-up crash reached a host callback after cleanup";
    std::vector<std::wstring> dumps = findDumpFiles(directory_.path());
    ASSERT_EQ(1u, dumps.size()) << "only the on-demand dump";
    EXPECT_EQ(0u, dumps[0].rfind(secondDirectory, 0));
}
