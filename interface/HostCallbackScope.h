// Marks the current thread as running one of the host's callbacks for a
// handler, for as long as the scope lives.
//
// A callback may run while another thread holds the interface lock or the
// handler stack lock and waits for the dump that the callback is part of, or
// on a thread that holds those locks itself. So every export looks at the
// mark first: inside a callback the queries answer without taking a lock,
// and the exports that would change or destroy the handler in use return at
// once (InsideHostCallback).
#pragma once

#include <windows.h>

#include "zefrInterface.h"

class ExceptionHandlerWrapper;

namespace ZEFR {

// What the refused exports return inside a callback.
constexpr HRESULT InsideHostCallback = ZEFR_E_INSIDE_CALLBACK;

class HostCallbackScope {
public:
    explicit HostCallbackScope(const ExceptionHandlerWrapper* handler) noexcept;
    ~HostCallbackScope();
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;

    // The handler whose callback this thread is running, or null. Leaves the
    // thread's last-error value as it was.
    static const ExceptionHandlerWrapper* current() noexcept;

private:
    void* previous_;
};

}  // namespace ZEFR
