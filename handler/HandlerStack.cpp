/*
 * Keeps the installed handlers in a fixed array, newest last, and picks the one that answers an
 * entry-point call. Between enter and leave the lock is held and stackIndex_ tells how deeply
 * calls are nested, each level going one handler further down. Separately, markProcessEnding
 * records a thread and a time, which waitWhileProcessEnds uses to hold other threads back.
 */
#include "handler/HandlerStack.h"

#include <new>

namespace ZEFR {

namespace {

// Far more than a thread needs to get from the filter's return to the end
// of its process.
constexpr ULONGLONG EndingGraceMilliseconds = 5000;

}  // namespace

ProcessLock HandlerStack::stackLock_;
ExceptionHandler* HandlerStack::entries_[HandlerStack::MaximumHandlers] = {};
uint32_t HandlerStack::entryCount_ = 0;
int32_t HandlerStack::stackIndex_ = 0;
int32_t HandlerStack::passingOnDepth_ = 0;
uint32_t HandlerStack::endingThread_ = 0;
ULONGLONG HandlerStack::endingSince_ = 0;
volatile LONG HandlerStack::instances_ = 0;

void HandlerStack::push(ExceptionHandler* handler) {
    if (entryCount_ == MaximumHandlers) throw std::bad_alloc();
    entries_[entryCount_++] = handler;
}

bool HandlerStack::isTop(const ExceptionHandler* handler) noexcept {
    return entryCount_ > 0 && entries_[entryCount_ - 1] == handler;
}

void HandlerStack::removeTop() noexcept {
    if (entryCount_ > 0) --entryCount_;
}

// Closes the gaps in place and keeps the order: removing A from A, B, A, C leaves B, C.
void HandlerStack::removeEvery(const ExceptionHandler* handler) noexcept {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < entryCount_; ++i) {
        if (entries_[i] != handler) entries_[kept++] = entries_[i];
    }
    entryCount_ = kept;
}

uint32_t HandlerStack::size() noexcept { return entryCount_; }

ExceptionHandler* HandlerStack::at(uint32_t position) noexcept {
    return position < entryCount_ ? entries_[position] : nullptr;
}

// With three handlers, index 1 gives entries_[2], index 2 gives entries_[1] and index 4 gives
// null. Even then the lock is held and the index raised, so leave must still follow.
ExceptionHandler* HandlerStack::enter() noexcept {
    stackLock_.enter();
    ++stackIndex_;
    // More nested invocations than stacked handlers: nobody is responsible.
    if (stackIndex_ < 1 || static_cast<uint32_t>(stackIndex_) > entryCount_) return nullptr;
    return entries_[entryCount_ - static_cast<uint32_t>(stackIndex_)];
}

void HandlerStack::leave() noexcept {
    --stackIndex_;
    stackLock_.leave();
}

int32_t HandlerStack::index() noexcept { return stackIndex_; }

void HandlerStack::setPassingOnAt(int32_t depth) noexcept { passingOnDepth_ = depth; }

int32_t HandlerStack::passingOnAt() noexcept { return passingOnDepth_; }

void HandlerStack::markProcessEnding() noexcept {
    endingThread_ = GetCurrentThreadId();
    endingSince_ = GetTickCount64();
}

void HandlerStack::waitWhileProcessEnds() noexcept {
    // Zero means that no end is pending. The grace period runs from endingSince_, so a thread
    // arriving 2000 ms after the mark waits about 3000 ms more, with the lock held throughout.
    if (endingThread_ == 0) return;
    // The same thread back in the library: its process did not end.
    if (endingThread_ != GetCurrentThreadId()) {
        while (GetTickCount64() - endingSince_ < EndingGraceMilliseconds) Sleep(20);
    }
    endingThread_ = 0;
}

int32_t HandlerStack::addInstance() noexcept { return InterlockedIncrement(&instances_); }

int32_t HandlerStack::removeInstance() noexcept { return InterlockedDecrement(&instances_); }

// Exchanging 0 for 0 never changes the count; it serves as an atomic read.
int32_t HandlerStack::instanceCount() noexcept { return InterlockedCompareExchange(&instances_, 0, 0); }

}  // namespace ZEFR
