// A re-entrant process-wide lock that is created when the module loads and is
// never destroyed: crash paths may use it at any time, also while the process
// runs its exit code.
#pragma once

#include <windows.h>

#include "velmor/lumo/Compiler.h"

namespace ZEFR {

class LUMO_CAPABILITY("mutex") ProcessLock {
public:
    ProcessLock() noexcept { InitializeCriticalSection(&section_); }
    // No destructor on purpose: the critical section outlives every user.
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

    void enter() noexcept LUMO_ACQUIRE() { EnterCriticalSection(&section_); }
    void leave() noexcept LUMO_RELEASE() { LeaveCriticalSection(&section_); }
    bool tryEnter() noexcept LUMO_TRY_ACQUIRE(true) { return TryEnterCriticalSection(&section_) != FALSE; }

    // Held for the guard's scope.
    class LUMO_SCOPED_CAPABILITY Guard {
    public:
        explicit Guard(ProcessLock& lock) noexcept LUMO_ACQUIRE(lock) : lock_(lock) { lock_.enter(); }
        ~Guard() LUMO_RELEASE() { lock_.leave(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        ProcessLock& lock_;
    };

private:
    CRITICAL_SECTION section_;
};

}  // namespace ZEFR
