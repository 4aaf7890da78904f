#include "interface/InterfaceState.h"

#include <windows.h>

#include "handler/HandlerStack.h"
#include "interface/ExceptionHandlerWrapper.h"

namespace ZEFR {

namespace {

InterfaceLock interfaceLock;
ExceptionHandlerWrapper* active LUMO_GUARDED_BY(InterfaceState::lock()) = nullptr;
volatile LONG serverProcess = 0;
uintptr_t lastSerialNumber LUMO_GUARDED_BY(InterfaceState::lock()) = 0;

}  // namespace

InterfaceLock& InterfaceState::lock() noexcept { return interfaceLock; }

// Also read without the interface lock (see the declaration).
ExceptionHandlerWrapper* InterfaceState::activeHandler() noexcept LUMO_NO_THREAD_SAFETY_ANALYSIS { return active; }

void InterfaceState::activate(std::unique_ptr<ExceptionHandlerWrapper> handler) {
    ProcessLock::Guard guard(HandlerStack::lock());
    handler->installEntryPoints();
    active = handler.release();
}

namespace {

// A handler whose handler thread still works for it (a crash request given up
// on, held up in a host callback) is never freed: the thread reads it when it
// comes back. It is retired instead and kept for the life of the process.
void freeUnlessItsThreadIsBusy(ExceptionHandlerWrapper* handler) noexcept {
    if (handler && handler->stopHandlerThread()) delete handler;
}

}  // namespace

// Tearing the handler down frees memory and unloads modules: done under the
// handler stack lock, it would keep a crash on another thread waiting behind
// the heap or loader lock, which that thread may itself hold.
void InterfaceState::destroyActiveHandler() noexcept {
    ExceptionHandlerWrapper* handler = nullptr;
    {
        ProcessLock::Guard guard(HandlerStack::lock());
        handler = active;
        active = nullptr;
        setServerProcessId(0);
        if (handler) handler->uninstallEntryPoints();
    }
    freeUnlessItsThreadIsBusy(handler);
}

void InterfaceState::destroy(std::unique_ptr<ExceptionHandlerWrapper> handler) noexcept {
    if (handler) handler->uninstallEntryPoints();
    freeUnlessItsThreadIsBusy(handler.release());
}

uint32_t InterfaceState::serverProcessId() noexcept {
    return static_cast<uint32_t>(InterlockedCompareExchange(&serverProcess, 0, 0));
}

void InterfaceState::setServerProcessId(uint32_t id) noexcept {
    InterlockedExchange(&serverProcess, static_cast<LONG>(id));
}

uintptr_t InterfaceState::nextSerialNumber() noexcept { return ++lastSerialNumber; }

}  // namespace ZEFR
