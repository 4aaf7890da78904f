// The C runtimes of the process whose hooks a handler sets: the Universal
// CRT (this module's own, shared by every /MD module of the host) and
// msvcrt.dll, MinGW's default runtime, when the process has it loaded at the
// handler's initialisation. A runtime linked statically into the host cannot
// be reached from here; the public header's zefr_installAbortHandler covers
// that one.
#pragma once

#include <windows.h>

#include <cstdint>

#include "handler/CrtHooks.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

enum class CrtRuntime : uint32_t { Universal = 0, Msvcrt = 1 };
constexpr uint32_t CrtRuntimeCount = 2;

constexpr uint32_t indexOf(CrtRuntime runtime) noexcept { return static_cast<uint32_t>(runtime); }

// The setters of one runtime; null for a runtime that is not loaded or for a
// setter that it does not export (Wine's msvcrt.dll has neither of the
// handler setters; Windows' has them).
struct CrtHookSetters {
    using SignalSetter = AbortSignalHandler(__cdecl*)(int, AbortSignalHandler);  // signal()

    _invalid_parameter_handler(__cdecl* setInvalidParameterHandler)(_invalid_parameter_handler) = nullptr;
    _purecall_handler(__cdecl* setPurecallHandler)(_purecall_handler) = nullptr;
    SignalSetter setSignalHandler = nullptr;
};

// A handler's runtimes, found once at its initialisation. Holds a reference
// on msvcrt.dll, so the setters stay valid for the handler's life.
class CrtRuntimes {
public:
    // The Universal CRT only, until find() runs.
    CrtRuntimes() noexcept;
    CrtRuntimes(const CrtRuntimes&) = delete;
    CrtRuntimes& operator=(const CrtRuntimes&) = delete;

    // Looks msvcrt.dll up when it is loaded; takes the loader lock, so never
    // on a crash path.
    void find() noexcept;
    const CrtHookSetters& setters(CrtRuntime runtime) const noexcept { return setters_[indexOf(runtime)]; }

    // The runtime's signal() as the last find() saw it, for the abort entry
    // point, which runs without a handler at hand: reads one word.
    static CrtHookSetters::SignalSetter signalSetterSeen(CrtRuntime runtime) noexcept;
    // The base of the runtime's image as the last find() saw it (0 when it
    // was not loaded), for the entry points that move a dump's context out
    // of the runtime that called them: reads one word.
    static uint64_t imageSeen(CrtRuntime runtime) noexcept;

private:
    velmor::lumo::osdep::UniqueModule msvcrt_;
    CrtHookSetters setters_[CrtRuntimeCount];
};

// SIG_DFL and SIG_IGN are values, not handlers to call.
bool isCallableSignalHandler(AbortSignalHandler handler) noexcept;

}  // namespace ZEFR
