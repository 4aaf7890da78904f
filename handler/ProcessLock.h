// A re-entrant process-wide lock that is created when the module loads and is
// never destroyed: crash paths may use it at any time, also while the process
// runs its exit code.
#pragma once

#include <windows.h>

namespace ZEFR {

class ProcessLock {
public:
    ProcessLock() noexcept { InitializeCriticalSection(&section_); }
    // No destructor on purpose: the critical section outlives every user.
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

    void enter() noexcept { EnterCriticalSection(&section_); }
    void leave() noexcept { LeaveCriticalSection(&section_); }

    // Held for the guard's scope.
    class Guard {
    public:
        explicit Guard(ProcessLock& lock) noexcept : lock_(lock) { lock_.enter(); }
        ~Guard() { lock_.leave(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        ProcessLock& lock_;
    };

private:
    CRITICAL_SECTION section_;
};

}  // namespace ZEFR
