/*
 * Fills one table of hook setters per C runtime: the Universal CRT's at construction from the
 * functions this module links to, msvcrt.dll's by export name in find(). When find() gets
 * msvcrt.dll's signal(), it also publishes it in a process-wide word, which signalSetterSeen()
 * reads without needing an object.
 */
#include "handler/CrtRuntimes.h"

namespace ZEFR {

namespace {

template <class Function>
Function lookUp(HMODULE module, const char* name) noexcept {
    // A missing export gives null, which callers must test before they call the setter.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// msvcrt.dll's signal(), published for the abort entry point.
void* volatile msvcrtSignalSeen = nullptr;

}  // namespace

CrtRuntimes::CrtRuntimes() noexcept {
    CrtHookSetters& universal = setters_[indexOf(CrtRuntime::Universal)];
    universal.setInvalidParameterHandler = &_set_invalid_parameter_handler;
    universal.setPurecallHandler = &_set_purecall_handler;
    universal.setSignalHandler = &signal;
}

void CrtRuntimes::find() noexcept {
    // Counted, not pinned: the reference goes with the handler.
    if (!GetModuleHandleExW(0, L"msvcrt.dll", msvcrt_.put())) return;
    CrtHookSetters& msvcrt = setters_[indexOf(CrtRuntime::Msvcrt)];
    msvcrt.setInvalidParameterHandler =
        lookUp<decltype(msvcrt.setInvalidParameterHandler)>(msvcrt_.get(), "_set_invalid_parameter_handler");
    msvcrt.setPurecallHandler = lookUp<decltype(msvcrt.setPurecallHandler)>(msvcrt_.get(), "_set_purecall_handler");
    msvcrt.setSignalHandler = lookUp<decltype(msvcrt.setSignalHandler)>(msvcrt_.get(), "signal");
    if (msvcrt.setSignalHandler)
        InterlockedExchangePointer(&msvcrtSignalSeen, reinterpret_cast<void*>(msvcrt.setSignalHandler));
}

CrtHookSetters::SignalSetter CrtRuntimes::signalSetterSeen(CrtRuntime runtime) noexcept {
    if (runtime == CrtRuntime::Universal) return &signal;
    // Exchanging null for null changes nothing, so this is an atomic read of the word.
    return reinterpret_cast<CrtHookSetters::SignalSetter>(
        InterlockedCompareExchangePointer(&msvcrtSignalSeen, nullptr, nullptr));
}

bool isCallableSignalHandler(AbortSignalHandler handler) noexcept {
    // SIG_ERR is signal()'s failure result, so a saved one must not be called either.
    return handler != SIG_DFL && handler != SIG_IGN && handler != SIG_ERR;
}

}  // namespace ZEFR
