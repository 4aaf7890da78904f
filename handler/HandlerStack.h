// The process-wide stack of installed handlers, its lock, the stack index of
// the entry points in progress, and the count of living handler objects.
#pragma once

#include <cstdint>

#include "handler/ProcessLock.h"

namespace ZEFR {

class ExceptionHandler;

class HandlerStack {
public:
    // Re-entrant; lives for the life of the module, so entry points called
    // with no handler at all, or a crash that meets a handler being
    // destroyed, always find a valid lock.
    static ProcessLock& lock() noexcept;

    // The following need the lock.
    static void push(ExceptionHandler* handler);  // throws std::bad_alloc
    static bool isTop(const ExceptionHandler* handler) noexcept;
    static void removeTop() noexcept;
    static void removeEvery(const ExceptionHandler* handler) noexcept;
    static uint32_t size() noexcept;
    static ExceptionHandler* at(uint32_t position) noexcept;

    // Entry-point nesting: enter() counts one more invocation in progress and
    // returns the handler responsible for it (the top for the first, the one
    // below for a nested one), or null when there is none.
    static ExceptionHandler* enter() noexcept;
    static void leave() noexcept;
    static int32_t index() noexcept;

    // While the library calls a previous entry point for the invocation at
    // the given depth, an invocation one deeper on this thread comes from
    // that entry point calling back into the library. Need the lock.
    static void setPassingOnAt(int32_t depth) noexcept;
    static int32_t passingOnAt() noexcept;

    // A crash dump was written and this thread goes back to the system, which
    // ends the process. Needs the lock.
    static void markProcessEnding() noexcept;
    // Called by the first invocation on a thread, with the lock: when another
    // thread has just gone back to the system to end the process after its
    // crash dump, waits (a few seconds at most) for that end rather than start
    // a dump that it would cut off. A process that lives on after all (the
    // filter was called directly) is then handled as usual. Allocates nothing.
    static void waitWhileProcessEnds() noexcept;

    static int32_t addInstance() noexcept;
    static int32_t removeInstance() noexcept;
    static int32_t instanceCount() noexcept;
};

}  // namespace ZEFR
