#include "handler/HandlerThread.h"

#include <new>

namespace ZEFR {

using velmor::lumo::osdep::CriticalSectionLock;
using velmor::lumo::osdep::UniqueHandle;

namespace {

// Taken when the module loads, so that a crash never makes one.
const DWORD ownerSlot = TlsAlloc();

constexpr DWORD PollMilliseconds = 200;

// The state of the hand-off, changed with interlocked operations only.
constexpr LONG Idle = 0;
constexpr LONG Serving = 1;  // a requester waits for the answer
constexpr LONG GivenUp = 2;  // the requester went on without it

void* const ClosedMark = reinterpret_cast<void*>(static_cast<uintptr_t>(1));

}  // namespace

struct HandlerThread::Block {
    volatile LONG references = 2;  // the HandlerThread and the thread
    UniqueHandle startSemaphore;
    UniqueHandle finishSemaphore;
    UniqueHandle stopSemaphore;
    ServeFunction serve = nullptr;
    AfterAnswerFunction afterAnswer = nullptr;
    void* owner = nullptr;
    volatile LONG state = Idle;
    // 1 from the thread's waking for a request until it is done with it,
    // after-answer work included.
    volatile LONG working = 0;
    DumpRequest request;
    bool result = false;
    DumpProgress progress;
};

void DumpProgress::watchFile(HANDLE file) noexcept {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    // The requester may have stopped watching already.
    if (InterlockedCompareExchangePointer(&watchedFile_, copy, nullptr) != nullptr) CloseHandle(copy);
}

void DumpProgress::reset() noexcept {
    InterlockedExchange(&steps_, 0);
    InterlockedExchange(&written_, 0);
    InterlockedExchangePointer(&watchedFile_, nullptr);
}

uint64_t DumpProgress::mark() noexcept {
    uint64_t mark = static_cast<uint32_t>(InterlockedCompareExchange(&steps_, 0, 0));
    void* file = InterlockedCompareExchangePointer(&watchedFile_, nullptr, nullptr);
    LARGE_INTEGER size = {};
    if (file && file != ClosedMark && GetFileSizeEx(file, &size)) mark += static_cast<uint64_t>(size.QuadPart) << 20;
    return mark;
}

void DumpProgress::stopWatching() noexcept {
    void* file = InterlockedExchangePointer(&watchedFile_, ClosedMark);
    if (file && file != ClosedMark) CloseHandle(file);
}

HandlerThread::~HandlerThread() {
    if (block_) {
        ReleaseSemaphore(block_->stopSemaphore.get(), 1, nullptr);
        release(block_);
        block_ = nullptr;
    }
}

void HandlerThread::release(Block* block) noexcept {
    if (InterlockedDecrement(&block->references) == 0) delete block;
}

void HandlerThread::start(ServeFunction serve, AfterAnswerFunction afterAnswer, void* owner, uint32_t stackSize,
                          uint32_t stallLimitMilliseconds) noexcept {
    Block* block = new (std::nothrow) Block;
    if (!block) return;
    block->serve = serve;
    block->afterAnswer = afterAnswer;
    block->owner = owner;
    block->startSemaphore.reset(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    block->finishSemaphore.reset(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    block->stopSemaphore.reset(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    DWORD threadId = 0;
    HANDLE thread = nullptr;
    if (block->startSemaphore && block->finishSemaphore && block->stopSemaphore)
        thread = CreateThread(nullptr, stackSize, &HandlerThread::threadMain, block, 0, &threadId);
    if (!thread) {
        delete block;
        return;
    }
    thread_.reset(thread);
    threadId_ = threadId;
    stallLimitMilliseconds_ = stallLimitMilliseconds;
    block_ = block;
}

bool HandlerThread::stopWhenIdle(uint32_t boundMilliseconds) noexcept {
    if (!block_) return true;
    ULONGLONG start = GetTickCount64();
    bool idle = false;
    for (;;) {
        // No request can start meanwhile: the owner is off the handler stack
        // and out of the interface layer's reach.
        idle = !isRunning() || (InterlockedCompareExchange(&block_->state, Idle, Idle) == Idle &&
                                InterlockedCompareExchange(&block_->working, 0, 0) == 0);
        if (idle || GetTickCount64() - start >= boundMilliseconds) break;
        Sleep(10);
    }
    // A busy thread ends once it is done.
    ReleaseSemaphore(block_->stopSemaphore.get(), 1, nullptr);
    return idle;
}

bool HandlerThread::isRunning() const noexcept {
    DWORD exitCode = 0;
    return thread_ && GetExitCodeThread(thread_.get(), &exitCode) && exitCode == STILL_ACTIVE;
}

// The slot holds the owner, or the owner's address with its lowest bit set
// while the thread passes a crash on (owners are aligned objects). The slot
// was set when the thread started, so setting it again allocates nothing.
void* HandlerThread::ownerOfThisThread() noexcept {
    if (ownerSlot == TLS_OUT_OF_INDEXES) return nullptr;
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(TlsGetValue(ownerSlot)) & ~uintptr_t(1));
}

bool HandlerThread::isPassingOn() noexcept {
    return ownerSlot != TLS_OUT_OF_INDEXES && (reinterpret_cast<uintptr_t>(TlsGetValue(ownerSlot)) & 1) != 0;
}

HandlerThread::PassingOnScope::PassingOnScope() noexcept : owner_(ownerOfThisThread()) {
    if (owner_) TlsSetValue(ownerSlot, reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(owner_) | 1));
}

HandlerThread::PassingOnScope::~PassingOnScope() {
    if (owner_) TlsSetValue(ownerSlot, owner_);
}

DWORD WINAPI HandlerThread::threadMain(void* parameter) {
    auto* block = static_cast<Block*>(parameter);
    if (ownerSlot != TLS_OUT_OF_INDEXES) TlsSetValue(ownerSlot, block->owner);
    for (;;) {
        // The stop semaphore comes first, so it wins when both are signalled.
        HANDLE events[2] = {block->stopSemaphore.get(), block->startSemaphore.get()};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
        InterlockedExchange(&block->working, 1);
        block->result = block->serve(block->owner, block->request, block->progress);
        // A requester that gave up waits for nothing: the thread is free again.
        if (InterlockedCompareExchange(&block->state, Idle, Serving) == Serving)
            ReleaseSemaphore(block->finishSemaphore.get(), 1, nullptr);
        else
            InterlockedExchange(&block->state, Idle);
        if (block->afterAnswer) block->afterAnswer(block->owner);
        InterlockedExchange(&block->working, 0);
    }
    release(block);
    return 0;
}

// Waits in slices; between them it looks at the writer's progress. Only
// waits, interlocked operations and a file-size query on a handle: no heap.
bool HandlerThread::run(const DumpRequest& request) noexcept {
    CriticalSectionLock guard(requestLock_);
    if (!block_ || !isRunning()) return false;
    if (InterlockedCompareExchange(&block_->state, Serving, Idle) != Idle)
        return false;  // still writing a dump that its requester gave up on
    block_->request = request;
    block_->result = false;
    block_->progress.reset();
    ReleaseSemaphore(block_->startSemaphore.get(), 1, nullptr);

    uint64_t lastMark = block_->progress.mark();
    ULONGLONG quietSince = GetTickCount64();
    HANDLE events[2] = {block_->finishSemaphore.get(), thread_.get()};
    bool result = false;
    for (;;) {
        DWORD wait = WaitForMultipleObjects(2, events, FALSE, PollMilliseconds);
        if (wait == WAIT_OBJECT_0) {
            result = block_->result;
            break;
        }
        if (wait != WAIT_TIMEOUT) break;  // the thread ended instead of answering: a failed dump
        uint64_t mark = block_->progress.mark();
        ULONGLONG now = GetTickCount64();
        if (mark != lastMark) {
            lastMark = mark;
            quietSince = now;
            continue;
        }
        // An on-demand request's context lives in the requester's frame, which
        // must outlive the thread's use of it.
        if (request.origin != DumpOrigin::Crash || now - quietSince < stallLimitMilliseconds_) continue;
        if (InterlockedCompareExchange(&block_->state, GivenUp, Serving) == Serving) {
            result = block_->progress.written();
            break;
        }
        // It answered just now; the finish semaphore follows at once.
    }
    block_->progress.stopWatching();
    return result;
}

}  // namespace ZEFR
