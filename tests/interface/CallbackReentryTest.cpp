// Exports called from inside the host's callbacks, in this process: the
// message callback (which the crash server's messages reach through the
// relay, holding the handler stack lock) and a second thread that asks to
// clean up while an on-demand dump runs.
#include "handler/EntryPoints.h"
#include "tests/interface/InterfaceFixture.h"

using namespace zefr_test;

namespace {

struct Seen {
    HRESULT details = E_FAIL;
    std::wstring reportId;
    uint32_t options = 0;
    HRESULT setCallbacks = E_FAIL;
    HRESULT registerRestore = E_FAIL;
    HRESULT initialize = E_FAIL;
    uint32_t generated = 99;
    std::wstring path = L"untouched";
    bool activeAfterCleanup = false;
};
Seen seen;
const wchar_t* dumpDirectory = nullptr;

void otherRestore(void*) {}

void messageCallback(uint32_t, const void*) {
    wchar_t directory[MAX_PATH], reportId[MAX_PATH], dumpId[MAX_PATH];
    seen.details = zefr_getProcessReportDetails(directory, reportId, dumpId, MAX_PATH);
    seen.reportId = reportId;
    seen.options = zefr_getActiveHandlerOptions();
    ZEFR_CallbackToken token = nullptr;
    seen.setCallbacks = zefr_setApplicationCallbacks(nullptr, nullptr, nullptr, &token);
    seen.registerRestore = zefr_registerApplicationRestoreCallback(&otherRestore, nullptr);
    seen.initialize = zefr_initializeIfNeeded(dumpDirectory, 0, 0x7);
    wchar_t path[MAX_PATH] = L"untouched";
    seen.generated = zefr_generateDumpFile(nullptr, nullptr, path, MAX_PATH);
    seen.path = path;
    zefr_cleanup();
    seen.activeAfterCleanup = ZEFR::InterfaceState::activeHandler() != nullptr;
}

class CallbackReentry : public InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        seen = Seen();
        dumpDirectory = dir();
    }
};

TEST_F(CallbackReentry, MessageCallbackQueriesAnswerAndChangesAreRefused) {
    ASSERT_EQ(S_OK, initialize(0x17));
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks(nullptr, nullptr, &messageCallback, nullptr));
    uint32_t payload = 0;
    ZEFR::serverMessageRelay(1, &payload);

    EXPECT_EQ(S_OK, seen.details);
    EXPECT_EQ(36u, seen.reportId.size());
    EXPECT_EQ(0x17u, seen.options);
    EXPECT_EQ(ZEFR_E_INSIDE_CALLBACK, seen.setCallbacks);
    EXPECT_EQ(ZEFR_E_INSIDE_CALLBACK, seen.registerRestore);
    EXPECT_EQ(ZEFR_E_INSIDE_CALLBACK, seen.initialize);
    EXPECT_EQ(0u, seen.generated);
    EXPECT_EQ(L"", seen.path);
    EXPECT_TRUE(seen.activeAfterCleanup);
    // Outside the callback the exports work again.
    EXPECT_EQ(0x17u, zefr_getActiveHandlerOptions());
    zefr_cleanup();
    EXPECT_EQ(nullptr, active());
}

// ---- another thread asks to clean up while a dump's callback runs ----

HANDLE cleanupThread = nullptr;
bool cleanupWaitedForTheDump = false;

DWORD WINAPI cleanUp(void*) {
    zefr_cleanup();
    return 0;
}

void crashCallbackStartingCleanup(const wchar_t*, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {
    cleanupThread = CreateThread(nullptr, 0, &cleanUp, nullptr, 0, nullptr);
    // However long the callback takes, the handler it runs for stays.
    cleanupWaitedForTheDump = cleanupThread && WaitForSingleObject(cleanupThread, 500) == WAIT_TIMEOUT &&
                              ZEFR::InterfaceState::activeHandler();
}

TEST_F(CallbackReentry, CleanupOnAnotherThreadWaitsForTheDumpInUse) {
    ASSERT_EQ(S_OK, initialize(0x17));
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks2(nullptr, &crashCallbackStartingCleanup, nullptr, nullptr));
    wchar_t path[MAX_PATH] = {};
    ZEFR_DUMP_REQUEST_INFORMATION request = {};
    zefr_generateDumpFile(nullptr, &request, path, MAX_PATH);
    ASSERT_NE(nullptr, cleanupThread);
    EXPECT_TRUE(cleanupWaitedForTheDump);
    EXPECT_NE(L'\0', path[0]);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(cleanupThread, 60000));
    CloseHandle(cleanupThread);
    cleanupThread = nullptr;
    EXPECT_EQ(nullptr, active());
}

}  // namespace
