// The interface layer's globals: its lock, the active handler, the server
// process id and the handlers' serial numbers.
#pragma once

#include <cstdint>
#include <memory>

#include "handler/ProcessLock.h"
#include "interface/InterfaceLock.h"

class ExceptionHandlerWrapper;

namespace ZEFR {

class InterfaceState {
public:
    // Exists with the module's data, never destroyed.
    static InterfaceLock& lock() noexcept;

    // Read without the interface lock by the crash paths, which hold the
    // handler stack lock; changed only under both locks.
    static ExceptionHandlerWrapper* activeHandler() noexcept;
    // Installs the handler's entry points and makes it active in one step
    // under the handler stack lock, so that no crash meets it installed but
    // not yet active (the interface layer owns it from then on). Throws
    // std::bad_alloc, and then the handler is destroyed.
    static void activate(std::unique_ptr<ExceptionHandlerWrapper> handler);
    // Unsets the active handler and takes its entry points away under the
    // handler stack lock, so a crash on another thread is handled wholly
    // before or wholly after; then destroys it without that lock.
    static void destroyActiveHandler() noexcept;
    // Destroys a handler that never became active, the same way.
    static void destroy(std::unique_ptr<ExceptionHandlerWrapper> handler) noexcept;

    static uint32_t serverProcessId() noexcept;
    static void setServerProcessId(uint32_t id) noexcept;

    // Needs the interface lock.
    static uintptr_t nextSerialNumber() noexcept;
};

}  // namespace ZEFR
