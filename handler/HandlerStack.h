// The process-wide stack of installed handlers, its lock, the stack index of
// the entry points in progress, and the count of living handler objects.
#pragma once

#include <windows.h>

#include <cstdint>

#include "handler/ProcessLock.h"
#include "velmor/lumo/Compiler.h"

namespace ZEFR {

class ExceptionHandler;

class HandlerStack {
public:
    // Re-entrant; lives for the life of the module, so entry points called
    // with no handler at all, or a crash that meets a handler being
    // destroyed, always find a valid lock.
    static ProcessLock& lock() noexcept LUMO_RETURN_CAPABILITY(stackLock_) { return stackLock_; }

    static void push(ExceptionHandler* handler) LUMO_REQUIRES(stackLock_);  // throws std::bad_alloc
    static bool isTop(const ExceptionHandler* handler) noexcept LUMO_REQUIRES(stackLock_);
    static void removeTop() noexcept LUMO_REQUIRES(stackLock_);
    static void removeEvery(const ExceptionHandler* handler) noexcept LUMO_REQUIRES(stackLock_);
    static uint32_t size() noexcept LUMO_REQUIRES(stackLock_);
    static ExceptionHandler* at(uint32_t position) noexcept LUMO_REQUIRES(stackLock_);

    // Entry-point nesting: enter() takes the lock, counts one more invocation
    // in progress and returns the handler responsible for it (the top for the
    // first, the one below for a nested one), or null when there is none.
    static ExceptionHandler* enter() noexcept LUMO_ACQUIRE(stackLock_);
    static void leave() noexcept LUMO_RELEASE(stackLock_);
    static int32_t index() noexcept LUMO_REQUIRES(stackLock_);

    // While the library calls a previous entry point for the invocation at
    // the given depth, an invocation one deeper on this thread comes from
    // that entry point calling back into the library.
    static void setPassingOnAt(int32_t depth) noexcept LUMO_REQUIRES(stackLock_);
    static int32_t passingOnAt() noexcept LUMO_REQUIRES(stackLock_);

    // A crash dump was written and this thread goes back to the system, which
    // ends the process.
    static void markProcessEnding() noexcept LUMO_REQUIRES(stackLock_);
    // Called by the first invocation on a thread: when another thread has
    // just gone back to the system to end the process after its crash dump,
    // waits (a few seconds at most) for that end rather than start a dump
    // that it would cut off. A process that lives on after all (the filter
    // was called directly) is then handled as usual. Allocates nothing.
    static void waitWhileProcessEnds() noexcept LUMO_REQUIRES(stackLock_);

    static int32_t addInstance() noexcept;
    static int32_t removeInstance() noexcept;
    static int32_t instanceCount() noexcept;

private:
    // Fixed storage with no destructor: the stack must stay readable while
    // the process runs its exit code (the invalid-parameter handler exits
    // holding the lock), and changing it under the lock must never wait for
    // the heap, whose lock a crashing thread may hold while it waits for
    // this one.
    static constexpr uint32_t MaximumHandlers = 256;

    static ProcessLock stackLock_;
    static ExceptionHandler* entries_[MaximumHandlers] LUMO_GUARDED_BY(stackLock_);
    static uint32_t entryCount_ LUMO_GUARDED_BY(stackLock_);
    static int32_t stackIndex_ LUMO_GUARDED_BY(stackLock_);
    static int32_t passingOnDepth_ LUMO_GUARDED_BY(stackLock_);
    // The thread that went back to the system after its crash dump, and when.
    static uint32_t endingThread_ LUMO_GUARDED_BY(stackLock_);
    static ULONGLONG endingSince_ LUMO_GUARDED_BY(stackLock_);
    static volatile LONG instances_;
};

}  // namespace ZEFR
