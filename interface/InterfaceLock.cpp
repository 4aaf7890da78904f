/*
 * Hands the lock over by ticket: a thread's first enter() waits for its number and records the
 * thread as owner, nested calls only change the depth, and the outermost leave() serves the next
 * number.
 */
#include "interface/InterfaceLock.h"

namespace ZEFR {

void InterfaceLock::enter() noexcept {
    if (isHeldByCurrentThread()) {
        ++depth_;
        return;
    }
    waitForTurn();
}

void InterfaceLock::leave() noexcept {
    if (--depth_ > 0) return;
    passTurn();
}

void InterfaceLock::waitForTurn() noexcept {
    turns_.acquire();
    // With nowServing_ at 5 and nextTicket_ at 7, a newcomer draws 7 and sleeps through two
    // releases.
    const uint64_t ticket = nextTicket_++;
    while (nowServing_ != ticket) turns_.sleep(served_);
    InterlockedExchange(&owner_, static_cast<LONG>(GetCurrentThreadId()));
    depth_ = 1;
    turns_.release();
}

void InterfaceLock::passTurn() noexcept {
    turns_.acquire();
    InterlockedExchange(&owner_, 0);
    ++nowServing_;
    turns_.release();
    // Wakes every waiter, since the condition variable cannot pick the thread whose ticket is due;
    // the others go back to sleep.
    WakeAllConditionVariable(&served_);
}

bool InterfaceLock::isHeldByCurrentThread() const noexcept {
    // Only this thread can make the owner equal to its own id.
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&owner_), 0, 0) ==
           static_cast<LONG>(GetCurrentThreadId());
}

}  // namespace ZEFR
