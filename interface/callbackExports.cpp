// The exports that set and clear the host's callbacks and restore callbacks.
// Inside a host callback each returns InsideHostCallback at once: the slots
// and the list belong to the dump that is running.
#include <windows.h>

#include <new>

#include "handler/HandlerStack.h"
#include "interface/ExceptionHandlerWrapper.h"
#include "interface/HostCallbackScope.h"
#include "interface/InterfaceState.h"
#include "interface/RestoreCallbackList.h"
#include "zefrInterface.h"

using ZEFR::HandlerStack;
using ZEFR::HostCallbackScope;
using ZEFR::InterfaceLock;
using ZEFR::InterfaceState;
using ZEFR::ProcessLock;

namespace {

ZEFR_CallbackToken tokenOf(const ExceptionHandlerWrapper& handler) noexcept {
    return reinterpret_cast<ZEFR_CallbackToken>(handler.serialNumber);
}

}  // namespace

extern "C" HRESULT WINAPI zefr_setApplicationCallbacks(ZEFR_HostFilter filter, ZEFR_HostCrashCallback crashCallback,
                                                       ZEFR_HostMessageCallback messageCallback,
                                                       ZEFR_CallbackToken* token) {
    if (HostCallbackScope::current()) {
        if (token) *token = nullptr;
        return ZEFR::InsideHostCallback;
    }
    InterfaceLock::Guard guard(InterfaceState::lock());
    if (token) *token = nullptr;
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler) return S_FALSE;
    if (handler->hostFilter || handler->hostCrashCallback || handler->hostMessageCallback) return E_FAIL;
    {
        ProcessLock::Guard slots(HandlerStack::lock());
        handler->hostFilter = filter;
        handler->hostCrashCallback = crashCallback;
        handler->hostMessageCallback = messageCallback;
    }
    if (token) *token = tokenOf(*handler);
    return S_OK;
}

extern "C" HRESULT WINAPI zefr_setApplicationCallbacks2(ZEFR_HostFilter filter, ZEFR_HostCrashCallback2 crashCallback2,
                                                        ZEFR_HostMessageCallback messageCallback,
                                                        ZEFR_CallbackToken* token) {
    if (HostCallbackScope::current()) {
        if (token) *token = nullptr;
        return ZEFR::InsideHostCallback;
    }
    InterfaceLock::Guard guard(InterfaceState::lock());
    if (token) *token = nullptr;
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler) return S_FALSE;
    if (handler->hostFilter || handler->hostCrashCallback || handler->hostCrashCallback2 ||
        handler->hostMessageCallback)
        return E_FAIL;
    {
        ProcessLock::Guard slots(HandlerStack::lock());
        handler->hostFilter = filter;
        handler->hostCrashCallback2 = crashCallback2;
        handler->hostMessageCallback = messageCallback;
        handler->hostCrashCallback = nullptr;
    }
    if (token) *token = tokenOf(*handler);
    return S_OK;
}

extern "C" HRESULT WINAPI zefr_setAdditionalMiniDumpCallback(ZEFR_AdditionalMiniDumpCallback callback) {
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    InterfaceLock::Guard guard(InterfaceState::lock());
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler) return S_FALSE;
    if (handler->additionalMiniDumpCallback) return E_FAIL;
    ProcessLock::Guard slots(HandlerStack::lock());
    handler->additionalMiniDumpCallback = callback;
    return S_OK;
}

extern "C" HRESULT WINAPI zefr_clearApplicationCallbacks(ZEFR_CallbackToken token) {
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    InterfaceLock::Guard guard(InterfaceState::lock());
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler) return S_FALSE;
    if (token != tokenOf(*handler)) return E_INVALIDARG;
    ProcessLock::Guard slots(HandlerStack::lock());
    handler->hostFilter = nullptr;
    handler->hostCrashCallback = nullptr;
    handler->hostCrashCallback2 = nullptr;
    handler->hostMessageCallback = nullptr;
    handler->additionalMiniDumpCallback = nullptr;
    return S_OK;
}

extern "C" HRESULT WINAPI zefr_registerApplicationRestoreCallback(ZEFR_RestoreCallback callback, void* context) {
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    if (!callback) return E_INVALIDARG;
    InterfaceLock::Guard guard(InterfaceState::lock());
    if (!InterfaceState::activeHandler()) return S_FALSE;
    if (ZEFR::RestoreCallbackList::contains(callback)) return E_FAIL;
    try {
        ZEFR::RestoreCallbackList::append(callback, context);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

extern "C" HRESULT WINAPI zefr_unregisterApplicationRestoreCallback(ZEFR_RestoreCallback callback) {
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    if (!callback) return E_INVALIDARG;
    InterfaceLock::Guard guard(InterfaceState::lock());
    if (!InterfaceState::activeHandler()) return S_FALSE;
    return ZEFR::RestoreCallbackList::remove(callback) ? S_OK : E_FAIL;
}
