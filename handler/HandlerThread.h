// The handler thread and the hand-off of dump requests to it.
//
// One request at a time is handed over and one result handed back through a
// block that the thread and this object share; whichever of the two lets go
// last frees it. The requester's wait is bounded for crash requests: it ends
// when the thread has made no progress (see DumpProgress) for a while, which
// a healthy dump never does, however long it takes in all. A thread that is
// given up on stays busy until it comes back; requests meanwhile fail at once.
// Its owner must outlive that: stopWhenIdle tells the owner whether it may go.
#pragma once

#include <windows.h>

#include <cstdint>

#include "handler/DumpRequest.h"
#include "velmor/lumo/Compiler.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

// What the writer on the handler thread shows of its work: steps (stages
// passed, the minidump writer's callbacks) and the dump file's growth. Only
// interlocked operations; allocates nothing.
class DumpProgress {
public:
    void step() noexcept { InterlockedIncrement(&steps_); }
    volatile LONG* stepCounter() noexcept { return &steps_; }
    // Lets the requester watch the file grow through a handle of its own, so
    // that the writer may close its handle at any time.
    void watchFile(HANDLE file) noexcept;
    // The minidump writer has written the whole dump.
    void markWritten() noexcept { InterlockedExchange(&written_, 1); }

    // The requester's side.
    void reset() noexcept;
    // A number that changes whenever the writer moves on.
    uint64_t mark() noexcept;
    void stopWatching() noexcept;
    bool written() noexcept { return InterlockedCompareExchange(&written_, 0, 0) != 0; }

private:
    volatile LONG steps_ = 0;
    volatile LONG written_ = 0;
    void* volatile watchedFile_ = nullptr;  // a duplicate, or ClosedMark
};

class HandlerThread {
public:
    // Writes one dump on the handler thread.
    using ServeFunction = bool (*)(void* owner, const DumpRequest& request, DumpProgress& progress);
    // Runs on the handler thread after each answer, outside any crash path.
    using AfterAnswerFunction = void (*)(void* owner);

    // The longest time without progress before the requester of a crash dump
    // gives up on the handler thread, unless start() is given another.
    static constexpr uint32_t StallLimitMilliseconds = 15000;

    HandlerThread() noexcept = default;
    // Tells the thread to end; does not wait for it.
    ~HandlerThread();
    HandlerThread(const HandlerThread&) = delete;
    HandlerThread& operator=(const HandlerThread&) = delete;

    // Starts the thread with a stack of the given size. Without it (no
    // semaphores, no memory, no thread) every request fails at once. A
    // thread whose work shows no progress for longer stretches (a request to
    // a peer with bounds of its own) gets a stall limit beyond them.
    void start(ServeFunction serve, AfterAnswerFunction afterAnswer, void* owner, uint32_t stackSize,
               uint32_t stallLimitMilliseconds = StallLimitMilliseconds) noexcept;
    bool isRunning() const noexcept;
    uint32_t threadId() const noexcept { return threadId_; }

    // Waits, at most the bound, until the thread works on no request (one
    // whose requester gave up may still be in a host callback), then tells
    // it to end. True when it was idle by then: from then on it touches
    // nothing of its owner. False: it still does, and will until that
    // request is done, so the owner must stay alive.
    bool stopWhenIdle(uint32_t boundMilliseconds) noexcept;

    // Hands the request over and waits for the thread's result; false when
    // there is no thread, it is busy or it ended. A crash request whose
    // thread stalls gets whether the dump itself was written by then (the
    // host's callbacks may be what is stuck).
    bool run(const DumpRequest& request) noexcept LUMO_EXCLUDES(requestLock_);

    // The owner given to start() when called on one of the library's handler
    // threads, else null. Allocates nothing.
    static void* ownerOfThisThread() noexcept;
    // Whether this handler thread is already passing a crash on; the scope
    // marks it so. Allocate nothing.
    static bool isPassingOn() noexcept;
    class PassingOnScope {
    public:
        PassingOnScope() noexcept;
        ~PassingOnScope();
        PassingOnScope(const PassingOnScope&) = delete;
        PassingOnScope& operator=(const PassingOnScope&) = delete;

    private:
        void* owner_;
    };

private:
    struct Block;
    static DWORD WINAPI threadMain(void* parameter);
    static void release(Block* block) noexcept;

    velmor::lumo::osdep::CriticalSection requestLock_;  // one requester at a time
    Block* block_ = nullptr;
    velmor::lumo::osdep::UniqueHandle thread_;
    uint32_t threadId_ = 0;
    uint32_t stallLimitMilliseconds_ = StallLimitMilliseconds;
};

}  // namespace ZEFR
