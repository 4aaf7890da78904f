// The interface lock: re-entrant for its owner, and fair: threads that wait
// for it get it in the order they asked, so a thread that asks again and
// again (dumps in a loop) cannot keep another one out.
//
// For clang's thread-safety analysis it is a capability and its guard a
// scoped one. The analysis does not model re-entry: code that holds the lock
// never takes it again itself (re-entry happens through host callbacks).
#pragma once

#include <windows.h>

#include <cstdint>

#include "velmor/lumo/Compiler.h"

namespace ZEFR {

class LUMO_CAPABILITY("mutex") InterfaceLock {
public:
    // Needs no set-up and is never torn down: usable as soon as the module's
    // data exists, also while the process runs its exit code.
    constexpr InterfaceLock() noexcept = default;
    InterfaceLock(const InterfaceLock&) = delete;
    InterfaceLock& operator=(const InterfaceLock&) = delete;

    void enter() noexcept LUMO_ACQUIRE();
    void leave() noexcept LUMO_RELEASE();
    bool isHeldByCurrentThread() const noexcept;

    // Held for the guard's scope.
    class LUMO_SCOPED_CAPABILITY Guard {
    public:
        explicit Guard(InterfaceLock& lock) noexcept LUMO_ACQUIRE(lock) : lock_(lock) { lock_.enter(); }
        ~Guard() LUMO_RELEASE() { lock_.leave(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        InterfaceLock& lock_;
    };

private:
    // The SRW lock that orders the tickets, as a capability of its own so
    // that the analysis checks the counters it guards.
    class LUMO_CAPABILITY("mutex") TurnLock {
    public:
        void acquire() noexcept LUMO_ACQUIRE() { AcquireSRWLockExclusive(&lock_); }
        void release() noexcept LUMO_RELEASE() { ReleaseSRWLockExclusive(&lock_); }
        // Lets go of the lock until woken, and holds it again on return.
        void sleep(CONDITION_VARIABLE& condition) noexcept LUMO_REQUIRES(this) {
            SleepConditionVariableSRW(&condition, &lock_, INFINITE, 0);
        }

    private:
        SRWLOCK lock_ = SRWLOCK_INIT;
    };

    // The two halves of the ticket lock, apart from enter() and leave(),
    // which stand for the lock itself and so are not analysed.
    void waitForTurn() noexcept LUMO_EXCLUDES(turns_);
    void passTurn() noexcept LUMO_EXCLUDES(turns_);

    // A ticket lock: every newcomer draws the next ticket and waits until it
    // is served.
    TurnLock turns_;
    CONDITION_VARIABLE served_ = CONDITION_VARIABLE_INIT;
    uint64_t nextTicket_ LUMO_GUARDED_BY(turns_) = 0;
    uint64_t nowServing_ LUMO_GUARDED_BY(turns_) = 0;
    // The owner's thread id, 0 when free; the owner alone reads and writes
    // the depth.
    volatile LONG owner_ = 0;
    uint32_t depth_ = 0;
};

}  // namespace ZEFR
