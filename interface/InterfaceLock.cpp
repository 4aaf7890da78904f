#include "interface/InterfaceLock.h"

namespace ZEFR {

void InterfaceLock::enter() noexcept {
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    if (isHeldByCurrentThread()) {
        ++depth_;
        return;
    }
    AcquireSRWLockExclusive(&turns_);
    const uint64_t ticket = nextTicket_++;
    while (nowServing_ != ticket) SleepConditionVariableSRW(&served_, &turns_, INFINITE, 0);
    InterlockedExchange(&owner_, self);
    depth_ = 1;
    ReleaseSRWLockExclusive(&turns_);
}

void InterfaceLock::leave() noexcept {
    if (--depth_ > 0) return;
    AcquireSRWLockExclusive(&turns_);
    InterlockedExchange(&owner_, 0);
    ++nowServing_;
    ReleaseSRWLockExclusive(&turns_);
    WakeAllConditionVariable(&served_);
}

bool InterfaceLock::isHeldByCurrentThread() const noexcept {
    // Only this thread can make the owner equal to its own id.
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&owner_), 0, 0) ==
           static_cast<LONG>(GetCurrentThreadId());
}

}  // namespace ZEFR
