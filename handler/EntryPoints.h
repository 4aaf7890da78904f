// The library's process-wide entry points, installed by every handler that
// asks for them and exported as addresses.
#pragma once

#include <windows.h>

#include <cstdint>

#include "handler/CrtRuntimes.h"
#include "zefrInterface.h"

namespace ZEFR {

LONG WINAPI unhandledExceptionFilter(EXCEPTION_POINTERS* exceptionPointers);
// The first vectored exception handler: takes a stack overflow to the crash
// path while the thread still has stack for it.
LONG WINAPI firstChanceExceptionHandler(EXCEPTION_POINTERS* exceptionPointers);
// A handler-types bit: the handler's host catches its own stack overflows,
// so the first-chance handler leaves them to it (and to the filter).
constexpr uint32_t LeaveStackOverflowsToHost = ZEFR_OPTION_HOST_HANDLES_STACK_OVERFLOW;
// The Universal CRT's hooks.
void __cdecl invalidParameterHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                     unsigned int line, uintptr_t reserved);
void __cdecl pureCallHandler();
void __cdecl abortHandler(int signalNumber);
// msvcrt.dll's hooks: the same handling, chained to what msvcrt had.
void __cdecl msvcrtInvalidParameterHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                           unsigned int line, uintptr_t reserved);
void __cdecl msvcrtPureCallHandler();
void __cdecl msvcrtAbortHandler(int signalNumber);
// SIGABRT of a runtime that the host linked statically, installed there by
// the host's own code (the export behind zefr_installAbortHandler). It knows
// no previous handler: the host puts its own back.
void __cdecl hostRuntimeAbortHandler(int signalNumber);

// The library's entry point for each runtime.
_invalid_parameter_handler libraryInvalidParameterHandler(CrtRuntime runtime) noexcept;
_purecall_handler libraryPureCallHandler(CrtRuntime runtime) noexcept;
AbortSignalHandler libraryAbortHandler(CrtRuntime runtime) noexcept;

// Code of the exception record made up for an abort (STATUS_FATAL_APP_EXIT).
constexpr DWORD AbortExceptionCode = 0x40000015;

// Brings a crash-server message to the responsible handler.
bool serverMessageRelay(uint32_t kind, const void* payload);

}  // namespace ZEFR
