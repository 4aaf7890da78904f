/*
 * Finds the hook setters of the two C runtimes and publishes what code without a handler at hand
 * needs later. The constructor fills in the Universal CRT's setters, which are linked directly;
 * find() adds those of msvcrt.dll if it is loaded. find() also stores image bases and msvcrt's
 * signal() in process-wide words, which the static readers fetch without a lock or a loader call.
 */
#include "handler/CrtRuntimes.h"

namespace ZEFR {

namespace {

// A name that the module does not export gives null, which callers must check before using the
// setter.
template <class Function>
Function lookUp(HMODULE module, const char* name) noexcept {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// msvcrt.dll's signal(), published for the abort entry point.
void* volatile msvcrtSignalSeen = nullptr;
// Each runtime's image, published for the invalid-parameter and pure-call
// entry points.
void* volatile imagesSeen[CrtRuntimeCount] = {};

// The module that holds the function: the runtime that exports it.
void publishImageOf(CrtRuntime runtime, const void* function) noexcept {
    HMODULE module = nullptr;
    // The function's address stands in for a module name here. No reference is added, so there is
    // none to release. On failure the published word keeps its value.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(function), &module))
        return;
    InterlockedExchangePointer(&imagesSeen[indexOf(runtime)], module);
}

}  // namespace

CrtRuntimes::CrtRuntimes() noexcept {
    CrtHookSetters& universal = setters_[indexOf(CrtRuntime::Universal)];
    universal.setInvalidParameterHandler = &_set_invalid_parameter_handler;
    universal.setPurecallHandler = &_set_purecall_handler;
    universal.setSignalHandler = &signal;
}

void CrtRuntimes::find() noexcept {
    publishImageOf(CrtRuntime::Universal,
                   reinterpret_cast<const void*>(setters_[indexOf(CrtRuntime::Universal)].setInvalidParameterHandler));
    // Counted, not pinned: the reference goes with the handler.
    if (!GetModuleHandleExW(0, L"msvcrt.dll", msvcrt_.put())) return;
    InterlockedExchangePointer(&imagesSeen[indexOf(CrtRuntime::Msvcrt)], msvcrt_.get());
    CrtHookSetters& msvcrt = setters_[indexOf(CrtRuntime::Msvcrt)];
    msvcrt.setInvalidParameterHandler =
        lookUp<decltype(msvcrt.setInvalidParameterHandler)>(msvcrt_.get(), "_set_invalid_parameter_handler");
    msvcrt.setPurecallHandler = lookUp<decltype(msvcrt.setPurecallHandler)>(msvcrt_.get(), "_set_purecall_handler");
    msvcrt.setSignalHandler = lookUp<decltype(msvcrt.setSignalHandler)>(msvcrt_.get(), "signal");
    // Published only when found, so a null never replaces an address that was published earlier.
    if (msvcrt.setSignalHandler)
        InterlockedExchangePointer(&msvcrtSignalSeen, reinterpret_cast<void*>(msvcrt.setSignalHandler));
}

// Exchanging null for null changes nothing, which makes the call an atomic read. The result for
// msvcrt.dll is null until a find() has published one.
CrtHookSetters::SignalSetter CrtRuntimes::signalSetterSeen(CrtRuntime runtime) noexcept {
    if (runtime == CrtRuntime::Universal) return &signal;
    return reinterpret_cast<CrtHookSetters::SignalSetter>(
        InterlockedCompareExchangePointer(&msvcrtSignalSeen, nullptr, nullptr));
}

uint64_t CrtRuntimes::imageSeen(CrtRuntime runtime) noexcept {
    return reinterpret_cast<uint64_t>(
        InterlockedCompareExchangePointer(&imagesSeen[indexOf(runtime)], nullptr, nullptr));
}

// SIG_ERR is what signal() returns on failure. Like the other two it is no code address, so
// calling it would crash.
bool isCallableSignalHandler(AbortSignalHandler handler) noexcept {
    return handler != SIG_DFL && handler != SIG_IGN && handler != SIG_ERR;
}

}  // namespace ZEFR
