// The interface layer's globals: its lock, the active handler, the server
// process id and the handlers' serial numbers.
#pragma once

#include <cstdint>
#include <memory>

#include "handler/ProcessLock.h"
#include "interface/InterfaceLock.h"
#include "velmor/lumo/Compiler.h"

class ExceptionHandlerWrapper;

namespace ZEFR {

class InterfaceState {
public:
    // Exists with the module's data, never destroyed.
    static InterfaceLock& lock() noexcept;

    // Changed only under both locks. Read under the interface lock by the
    // exports, under the handler stack lock by the crash paths, and without
    // a lock inside a host callback, while the handler cannot change. The
    // analysis cannot state "either lock": it checks the changes only.
    static ExceptionHandlerWrapper* activeHandler() noexcept;
    // Installs the handler's entry points and makes it active in one step
    // under the handler stack lock, so that no crash meets it installed but
    // not yet active (the interface layer owns it from then on). Throws
    // std::bad_alloc, and then the handler is destroyed.
    static void activate(std::unique_ptr<ExceptionHandlerWrapper> handler) LUMO_REQUIRES(lock());
    // Unsets the active handler and takes its entry points away under the
    // handler stack lock, so a crash on another thread is handled wholly
    // before or wholly after; then destroys it without that lock.
    static void destroyActiveHandler() noexcept LUMO_REQUIRES(lock());
    // Destroys a handler that never became active, the same way.
    static void destroy(std::unique_ptr<ExceptionHandlerWrapper> handler) noexcept;

    // The active handler's server process id, read without a lock. It is
    // live for a handler made with ZEFR_OPTION_OUTLIVE_SERVER (0 while it
    // writes its dumps itself, the new server's once it has registered
    // again), and the one given at initialisation otherwise.
    static uint32_t serverProcessId() noexcept;
    // Ignored while an outliving handler is active: its value is live.
    static void setServerProcessId(uint32_t id) noexcept;

    static uintptr_t nextSerialNumber() noexcept LUMO_REQUIRES(lock());
};

}  // namespace ZEFR
