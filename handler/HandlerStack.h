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

    // The handler thread that is writing a dump for a waiting requester, which
    // holds the lock: a crash on that thread must not wait for it.
    static void setServingThread(uint32_t threadId) noexcept;
    static bool isServingThread() noexcept;

    static int32_t addInstance() noexcept;
    static int32_t removeInstance() noexcept;
    static int32_t instanceCount() noexcept;
};

}  // namespace ZEFR
