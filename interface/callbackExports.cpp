// The exports that set and clear the host's callbacks and restore callbacks.
// Inside a host callback each returns InsideHostCallback at once: the slots
// and the list belong to the dump that is running.
#include <windows.h>

#include <new>

#include "handler/HandlerStack.h"
#include "interface/ExceptionHandlerWrapper.h"
#include "interface/HostCallbackScope.h"
#include "interface/InterfaceState.h"
#include "interface/RefusalLine.h"
#include "interface/RestoreCallbackList.h"
#include "zefrInterface.h"

using ZEFR::HandlerStack;
using ZEFR::HostCallbackScope;
using ZEFR::InterfaceLock;
using ZEFR::InterfaceState;
using ZEFR::ProcessLock;
using ZEFR::RefusalLine;

namespace {

// The token is the serial number dressed as a pointer, so it must never be dereferenced. Numbering
// starts at 1, so the first handler's token is not null.
ZEFR_CallbackToken tokenOf(const ExceptionHandlerWrapper& handler) noexcept {
    return reinterpret_cast<ZEFR_CallbackToken>(handler.serialNumber);
}

// S_FALSE counts as success for SUCCEEDED(), so a caller has to compare with S_OK to notice that
// nothing was done.
HRESULT refuseWithoutHandler(const wchar_t* exportName) noexcept {
    return RefusalLine(exportName, S_FALSE).rule(L"no handler is active; initialise first").write();
}

// The two rule() calls join into one sentence, such as "the filter slot is taken; ...", so the
// slot name has to read as its beginning.
HRESULT refuseTakenSlot(const wchar_t* exportName, const wchar_t* slot) noexcept {
    return RefusalLine(exportName, E_FAIL)
        .rule(slot)
        .rule(L" slot is taken; zefr_clearApplicationCallbacks empties every slot")
        .write();
}

// The first taken slot among those that the setter looks at.
const wchar_t* takenSlot(const ExceptionHandlerWrapper& handler, bool withCrashCallback2) noexcept {
    // A slot counts as taken only when it holds a non-null pointer, so a callback passed as null
    // earlier leaves its slot open for a later call. Without withCrashCallback2, a crash callback
    // 2 that is already set does not count.
    if (handler.hostFilter) return L"the filter";
    if (handler.hostCrashCallback) return L"the crash callback";
    if (withCrashCallback2 && handler.hostCrashCallback2) return L"the crash callback 2";
    if (handler.hostMessageCallback) return L"the message callback";
    return nullptr;
}

}  // namespace

// Fills three slots together or none: one taken slot refuses the whole call. Null callbacks are
// accepted and leave their slots empty, and the token pointer may be null as well.
extern "C" HRESULT WINAPI zefr_setApplicationCallbacks(ZEFR_HostFilter filter, ZEFR_HostCrashCallback crashCallback,
                                                       ZEFR_HostMessageCallback messageCallback,
                                                       ZEFR_CallbackToken* token) {
    if (HostCallbackScope::current()) {
        if (token) *token = nullptr;
        return ZEFR::InsideHostCallback;
    }
    InterfaceLock::Guard guard(InterfaceState::lock());
    // Cleared before the checks, so a refused call leaves null in the host's variable and not a
    // token from an earlier handler.
    if (token) *token = nullptr;
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler) return refuseWithoutHandler(L"zefr_setApplicationCallbacks");
    if (const wchar_t* slot = takenSlot(*handler, false)) return refuseTakenSlot(L"zefr_setApplicationCallbacks", slot);
    {
        // The interface lock comes first and the handler stack lock second, the order that
        // InterfaceState::activate and the restore list also follow; taking them the other way
        // round could deadlock. One hold covers all three stores, so a crash path that takes this
        // lock sees either none of the new callbacks or all of them.
        ProcessLock::Guard slots(HandlerStack::lock());
        handler->hostFilter = filter;
        handler->hostCrashCallback = crashCallback;
        handler->hostMessageCallback = messageCallback;
    }
    // The token belongs to the handler, not to this call: each successful setter call on the same
    // handler hands out the same value.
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
    if (!handler) return refuseWithoutHandler(L"zefr_setApplicationCallbacks2");
    // Passing true makes a crash callback of either form refuse the call.
    if (const wchar_t* slot = takenSlot(*handler, true)) return refuseTakenSlot(L"zefr_setApplicationCallbacks2", slot);
    {
        ProcessLock::Guard slots(HandlerStack::lock());
        handler->hostFilter = filter;
        handler->hostCrashCallback2 = crashCallback2;
        handler->hostMessageCallback = messageCallback;
        // The check above found this slot empty, and the interface lock has been held since, so of
        // the two crash callbacks only the second form can be set afterwards.
        handler->hostCrashCallback = nullptr;
    }
    if (token) *token = tokenOf(*handler);
    return S_OK;
}

// Hands out no token, though emptying this slot again through zefr_clearApplicationCallbacks takes
// one. A host gets it from either of the setters above, which also give it when all their
// callbacks are null, provided the slots they check are free.
extern "C" HRESULT WINAPI zefr_setAdditionalMiniDumpCallback(ZEFR_AdditionalMiniDumpCallback callback) {
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    InterfaceLock::Guard guard(InterfaceState::lock());
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler) return refuseWithoutHandler(L"zefr_setAdditionalMiniDumpCallback");
    if (handler->additionalMiniDumpCallback)
        return refuseTakenSlot(L"zefr_setAdditionalMiniDumpCallback", L"the additional minidump callback");
    // Declared after the interface guard, so it is released first.
    ProcessLock::Guard slots(HandlerStack::lock());
    handler->additionalMiniDumpCallback = callback;
    return S_OK;
}

// Empties all five slots, the additional minidump callback included, whichever setter filled them.
// The handler stays active and its token stays valid, so a second call with it succeeds too.
// Restore callbacks are not touched.
extern "C" HRESULT WINAPI zefr_clearApplicationCallbacks(ZEFR_CallbackToken token) {
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    InterfaceLock::Guard guard(InterfaceState::lock());
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler) return refuseWithoutHandler(L"zefr_clearApplicationCallbacks");
    // Serial numbers are not reused, so a token kept from handler 2 fails once handler 3 is
    // active, even if both had the same address.
    if (token != tokenOf(*handler))
        return RefusalLine(L"zefr_clearApplicationCallbacks", E_INVALIDARG)
            .rule(L"the token is not the active handler's (it may come from a handler since replaced or cleaned "
                  L"up)")
            .hexArgument(L"token", reinterpret_cast<uintptr_t>(token))
            .write();
    ProcessLock::Guard slots(HandlerStack::lock());
    handler->hostFilter = nullptr;
    handler->hostCrashCallback = nullptr;
    handler->hostCrashCallback2 = nullptr;
    handler->hostMessageCallback = nullptr;
    handler->additionalMiniDumpCallback = nullptr;
    return S_OK;
}

// Needs an active handler to register, but the entry goes into the process-wide list and remains
// there when that handler is destroyed or replaced.
extern "C" HRESULT WINAPI zefr_registerApplicationRestoreCallback(ZEFR_RestoreCallback callback, void* context) {
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    static const wchar_t Name[] = L"zefr_registerApplicationRestoreCallback";
    if (!callback) return RefusalLine(Name, E_INVALIDARG).rule(L"callback is null").write();
    InterfaceLock::Guard guard(InterfaceState::lock());
    if (!InterfaceState::activeHandler()) return refuseWithoutHandler(Name);
    // The check and the append run under one hold of the interface lock, so two threads cannot
    // both register the same function.
    if (ZEFR::RestoreCallbackList::contains(callback))
        return RefusalLine(Name, E_FAIL)
            .rule(L"this function is registered already (with whatever context)")
            .hexArgument(L"callback", reinterpret_cast<uintptr_t>(callback))
            .write();
    // append() reports lost memory by throwing; the exception must not leave through the C
    // interface, so it becomes a result code here, with the list unchanged.
    try {
        ZEFR::RestoreCallbackList::append(callback, context);
    } catch (...) {
        return RefusalLine(Name, E_OUTOFMEMORY).rule(L"memory ran out").write();
    }
    return S_OK;
}

// Takes no context, because a function can be in the list only once. It also needs an active
// handler: after a clean-up, an entry can be removed only once another handler has been activated.
extern "C" HRESULT WINAPI zefr_unregisterApplicationRestoreCallback(ZEFR_RestoreCallback callback) {
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    static const wchar_t Name[] = L"zefr_unregisterApplicationRestoreCallback";
    if (!callback) return RefusalLine(Name, E_INVALIDARG).rule(L"callback is null").write();
    InterfaceLock::Guard guard(InterfaceState::lock());
    if (!InterfaceState::activeHandler()) return refuseWithoutHandler(Name);
    // remove() searches and deletes in one step and returns false for an unknown function, so no
    // contains() call is needed first.
    if (ZEFR::RestoreCallbackList::remove(callback)) return S_OK;
    return RefusalLine(Name, E_FAIL)
        .rule(L"this function is not registered")
        .hexArgument(L"callback", reinterpret_cast<uintptr_t>(callback))
        .write();
}
