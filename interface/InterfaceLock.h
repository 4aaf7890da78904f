// The interface lock: re-entrant for its owner, and fair: threads that wait
// for it get it in the order they asked, so a thread that asks again and
// again (dumps in a loop) cannot keep another one out.
#pragma once

#include <windows.h>

#include <cstdint>

namespace ZEFR {

class InterfaceLock {
public:
    // Needs no set-up and is never torn down: usable as soon as the module's
    // data exists, also while the process runs its exit code.
    constexpr InterfaceLock() noexcept = default;
    InterfaceLock(const InterfaceLock&) = delete;
    InterfaceLock& operator=(const InterfaceLock&) = delete;

    void enter() noexcept;
    void leave() noexcept;
    bool isHeldByCurrentThread() const noexcept;

    class Guard {
    public:
        explicit Guard(InterfaceLock& lock) noexcept : lock_(lock) { lock_.enter(); }
        ~Guard() { lock_.leave(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        InterfaceLock& lock_;
    };

private:
    // A ticket lock: every newcomer draws the next ticket and waits until it
    // is served; the two counters are guarded by `turns_`.
    SRWLOCK turns_ = SRWLOCK_INIT;
    CONDITION_VARIABLE served_ = CONDITION_VARIABLE_INIT;
    uint64_t nextTicket_ = 0;
    uint64_t nowServing_ = 0;
    // The owner's thread id, 0 when free; the owner alone reads and writes
    // the depth.
    volatile LONG owner_ = 0;
    uint32_t depth_ = 0;
};

}  // namespace ZEFR
