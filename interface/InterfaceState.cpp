#include "interface/InterfaceState.h"

#include <windows.h>

#include "handler/HandlerStack.h"
#include "handler/ServerProcessIdCell.h"
#include "interface/ExceptionHandlerWrapper.h"

namespace ZEFR {

namespace {

InterfaceLock interfaceLock;
ExceptionHandlerWrapper* active LUMO_GUARDED_BY(InterfaceState::lock()) = nullptr;
ServerProcessIdCell serverProcess;
uintptr_t lastSerialNumber LUMO_GUARDED_BY(InterfaceState::lock()) = 0;

}  // namespace

InterfaceLock& InterfaceState::lock() noexcept { return interfaceLock; }

// Also read without the interface lock (see the declaration).
ExceptionHandlerWrapper* InterfaceState::activeHandler() noexcept LUMO_NO_THREAD_SAFETY_ANALYSIS { return active; }

void InterfaceState::activate(std::unique_ptr<ExceptionHandlerWrapper> handler) {
    ExceptionHandlerWrapper* activated = nullptr;
    {
        ProcessLock::Guard guard(HandlerStack::lock());
        handler->installEntryPoints();
        activated = handler.release();
        active = activated;
    }
    // Its watching thread starts outside the handler stack lock; from then
    // on the handler publishes its server process id itself. A handler in
    // in-process mode from the start has nothing to watch and stays so.
    if (activated->options & ZEFR_OPTION_OUTLIVE_SERVER) {
        serverProcess.attach(activated, activated->serverProcessId());
        if (!activated->outliveServer(&serverProcess)) serverProcess.set(activated->serverProcessId());
    }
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
        serverProcess.set(0);
        if (handler) handler->uninstallEntryPoints();
    }
    freeUnlessItsThreadIsBusy(handler);
}

void InterfaceState::destroy(std::unique_ptr<ExceptionHandlerWrapper> handler) noexcept {
    if (handler) handler->uninstallEntryPoints();
    freeUnlessItsThreadIsBusy(handler.release());
}

uint32_t InterfaceState::serverProcessId() noexcept { return serverProcess.value(); }

void InterfaceState::setServerProcessId(uint32_t id) noexcept { serverProcess.setUnlessOwned(id); }

uintptr_t InterfaceState::nextSerialNumber() noexcept { return ++lastSerialNumber; }

}  // namespace ZEFR
