// The library's process-wide entry points, installed by every handler that
// asks for them and exported as addresses.
#pragma once

#include <windows.h>

#include <cstdint>

namespace ZEFR {

LONG WINAPI unhandledExceptionFilter(EXCEPTION_POINTERS* exceptionPointers);
void __cdecl invalidParameterHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                     unsigned int line, uintptr_t reserved);
void __cdecl pureCallHandler();
// Brings a crash-server message to the responsible handler.
bool serverMessageRelay(uint32_t kind, const void* payload);

}  // namespace ZEFR
