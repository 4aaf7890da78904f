// The initialising exports, zefr_cleanup and the getters.
//
// No exception of any kind leaves an export: a host built with another
// compiler could not catch it.
#include <windows.h>

#include <memory>
#include <new>

#include "handler/EntryPoints.h"
#include "interface/ExceptionHandlerWrapper.h"
#include "interface/FullDumpSetting.h"
#include "interface/HostCallbackScope.h"
#include "interface/InterfaceState.h"
#include "interface/widenApplicationInfo.h"
#include "storage/pruneDumpDirectory.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/exception/Exception.h"
#include "velmor/lumo/osdep/path.h"
#include "zefrInterface.h"

using velmor::lumo::String;
using ZEFR::HostCallbackScope;
using ZEFR::InterfaceLock;
using ZEFR::InterfaceState;

namespace {

constexpr uint32_t HighestLevel = 1;
constexpr uint32_t DefaultLevel = 1;

// A backslash and, after it, a further one (C:\dumps\app and C:\dumps\ pass,
// C:\dumps does not).
bool hasTwoBackslashes(const wchar_t* path) noexcept {
    int seen = 0;
    for (; *path && seen < 2; ++path) {
        if (*path == L'\\') ++seen;
    }
    return seen == 2;
}

// Steps shared by every initialising export once the lock is held and the
// level rule has been applied.
HRESULT createHandler(const wchar_t* dumpDirectory, uint32_t maximumDumpCount, uint32_t options,
                      const ZEFR::ApplicationInformation* applicationInformation, uint32_t level, bool replaceActive,
                      bool requireServer) LUMO_REQUIRES(InterfaceState::lock()) {
    try {
        String given(dumpDirectory);
        if (!velmor::lumo::osdep::isDirectory(given)) return E_ACCESSDENIED;
        if (maximumDumpCount != 0) ZEFR::pruneDumpDirectory(dumpDirectory, maximumDumpCount);
        String directory = given;
        if (!directory.isEmpty() && directory[directory.length() - 1] == L'\\')
            directory = directory.substring(0, directory.length() - 1);

        if (replaceActive) InterfaceState::destroyActiveHandler();
        if (ZEFR::fullDumpSettingIsOn()) options |= ZEFR_OPTION_FULL_DUMPS;

        std::unique_ptr<ExceptionHandlerWrapper> handler(
            new ExceptionHandlerWrapper(directory, options, applicationInformation, level));
        if (requireServer && !handler->hasServerClient()) {
            InterfaceState::destroy(std::move(handler));
            InterfaceState::setServerProcessId(0);
            return E_NOINTERFACE;
        }
        uint32_t serverProcessId = handler->serverProcessId();
        InterfaceState::activate(std::move(handler));
        InterfaceState::setServerProcessId(serverProcessId);
        return S_OK;
    } catch (const velmor::lumo::exception::Exception&) {
        return E_ACCESSDENIED;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace

extern "C" HRESULT WINAPI zefr_initializeApplication2(const wchar_t* dumpDirectory, const void* applicationInformation,
                                                      size_t applicationInformationSize, uint32_t maximumDumpCount,
                                                      uint32_t options, bool requireServer, uint32_t level) {
    // Inside a host callback the handler in use must stay as it is.
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    if (!dumpDirectory || !applicationInformation) return E_POINTER;
    if (!hasTwoBackslashes(dumpDirectory)) return E_INVALIDARG;
    if (applicationInformationSize != ZEFR_APPLICATION_INFORMATION_SHORT_SIZE &&
        applicationInformationSize != ZEFR_APPLICATION_INFORMATION_SIZE)
        return E_INVALIDARG;
    if (level > HighestLevel) return E_INVALIDARG;

    std::unique_ptr<ZEFR::ApplicationInformation> widened;
    const ZEFR::ApplicationInformation* fullRecord =
        static_cast<const ZEFR::ApplicationInformation*>(applicationInformation);
    if (applicationInformationSize == ZEFR_APPLICATION_INFORMATION_SHORT_SIZE) {
        widened.reset(new (std::nothrow) ZEFR::ApplicationInformation);
        if (!widened) return E_OUTOFMEMORY;
        ZEFR::widenApplicationInfo(*static_cast<const ZEFR_APPLICATION_INFORMATION_SHORT*>(applicationInformation),
                                   *widened);
        fullRecord = widened.get();
    }

    InterfaceLock::Guard guard(InterfaceState::lock());
    ExceptionHandlerWrapper* active = InterfaceState::activeHandler();
    if (active && active->level <= level) return S_FALSE;
    return createHandler(dumpDirectory, maximumDumpCount, options, fullRecord, level, active != nullptr, requireServer);
}

extern "C" HRESULT WINAPI zefr_initializeApplication(const wchar_t* dumpDirectory, const void* applicationInformation,
                                                     size_t applicationInformationSize, uint32_t maximumDumpCount,
                                                     uint32_t options, bool requireServer) {
    return zefr_initializeApplication2(dumpDirectory, applicationInformation, applicationInformationSize,
                                       maximumDumpCount, options, requireServer, DefaultLevel);
}

extern "C" HRESULT WINAPI zefr_initializeIfNeeded(const wchar_t* dumpDirectory, uint32_t maximumDumpCount,
                                                  uint32_t options) {
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    if (!dumpDirectory) return E_POINTER;
    if (!hasTwoBackslashes(dumpDirectory)) return E_INVALIDARG;
    InterfaceLock::Guard guard(InterfaceState::lock());
    if (InterfaceState::activeHandler()) return S_FALSE;
    return createHandler(dumpDirectory, maximumDumpCount, options, nullptr, DefaultLevel, false, false);
}

extern "C" void WINAPI zefr_cleanup(void) {
    // Inside a host callback the handler is in use for a dump: it stays.
    if (HostCallbackScope::current()) return;
    InterfaceLock::Guard guard(InterfaceState::lock());
    if (InterfaceState::activeHandler()) InterfaceState::destroyActiveHandler();
}

namespace {

uint32_t activeHandlerOptions() noexcept {
    ExceptionHandlerWrapper* active = InterfaceState::activeHandler();
    return active ? active->options : 0;
}

}  // namespace

extern "C" uint32_t WINAPI zefr_getActiveHandlerOptions(void) {
    // Inside a host callback the handler cannot change while it runs; the
    // lock may be held by the thread that waits for the callback.
    if (HostCallbackScope::current()) return activeHandlerOptions();
    InterfaceLock::Guard guard(InterfaceState::lock());
    return activeHandlerOptions();
}

extern "C" uint32_t WINAPI zefr_getServerProcessID(void) { return InterfaceState::serverProcessId(); }

extern "C" ZEFR_UnhandledExceptionFilter WINAPI zefr_getUnhandledExceptionHandler(void) {
    return &ZEFR::unhandledExceptionFilter;
}

extern "C" ZEFR_InvalidParameterHandler WINAPI zefr_getInvalidParameterHandler(void) {
    return &ZEFR::invalidParameterHandler;
}

extern "C" ZEFR_PurecallHandler WINAPI zefr_getPurecallHandler(void) { return &ZEFR::pureCallHandler; }

extern "C" ZEFR_AbortHandler WINAPI zefr_getAbortHandler(void) { return &ZEFR::hostRuntimeAbortHandler; }
