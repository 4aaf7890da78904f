// Tearing the active handler down frees memory and unloads modules. None of
// that may happen under the handler stack lock, which every crash entry point
// takes: a thread that crashes while it holds the heap's (or the loader's)
// lock would wait for the stack lock, and the teardown for the heap.
#include "tests/interface/InterfaceFixture.h"

#include "handler/EntryPoints.h"
#include "handler/HandlerStack.h"

using namespace zefr_test;

namespace {

class Teardown : public InterfaceTest {};

struct CleanupThread {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;

    static DWORD WINAPI run(void* parameter) {
        WaitForSingleObject(static_cast<CleanupThread*>(parameter)->go, INFINITE);
        zefr_cleanup();
        return 0;
    }
    ~CleanupThread() {
        if (thread) {
            WaitForSingleObject(thread, 30000);
            CloseHandle(thread);
        }
        CloseHandle(go);
    }
};

// Polls for at most ten seconds.
template <class Condition>
bool becomes(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        Sleep(10);
    }
    return false;
}

}  // namespace

TEST_F(Teardown, HandlerStackLockIsFreeWhileTheHandlerIsFreed) {
    ASSERT_EQ(S_OK, initialize(0x7));
    ASSERT_EQ(&ZEFR::invalidParameterHandler, _get_invalid_parameter_handler());
    CleanupThread cleanup;
    // Started before the heap is locked: starting a thread may allocate.
    cleanup.thread = CreateThread(nullptr, 0, &CleanupThread::run, &cleanup, 0, nullptr);
    ASSERT_NE(nullptr, cleanup.thread);
    Sleep(100);

    // Nothing below allocates while this thread holds the heap's lock; the
    // cleanup stops at the first memory it frees.
    HANDLE heap = GetProcessHeap();
    ASSERT_TRUE(HeapLock(heap));
    SetEvent(cleanup.go);
    bool uninstalled = becomes([] { return _get_invalid_parameter_handler() != &ZEFR::invalidParameterHandler; });
    bool stackLockFree = uninstalled && becomes([] {
                             if (!ZEFR::HandlerStack::lock().tryEnter()) return false;
                             ZEFR::HandlerStack::lock().leave();
                             return true;
                         });
    bool cleanupStillRunning = WaitForSingleObject(cleanup.thread, 0) == WAIT_TIMEOUT;
    HeapUnlock(heap);

    EXPECT_TRUE(uninstalled) << "the entry points go first, before anything is freed";
    EXPECT_TRUE(stackLockFree) << "the teardown holds the handler stack lock while it frees";
    EXPECT_TRUE(cleanupStillRunning) << "the cleanup never reached the heap; the test showed nothing";
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(cleanup.thread, 30000));
    EXPECT_EQ(nullptr, active());
}
