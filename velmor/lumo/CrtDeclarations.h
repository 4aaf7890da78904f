#pragma once
// Universal CRT entry points that MSVC's headers declare and MinGW-w64's
// leave out. The one place where that header difference is bridged.

#include <stdlib.h>

#if defined(__MINGW32__)
extern "C" {
// The runtime's default report of an invalid parameter.
void __cdecl _invalid_parameter_noinfo(void);
// What the runtime does with an invalid parameter when no handler is set.
void __cdecl _invoke_watson(const wchar_t* expression, const wchar_t* function, const wchar_t* file, unsigned int line,
                            uintptr_t reserved);
// A per-thread invalid-parameter handler that takes precedence over the
// process-wide one.
_invalid_parameter_handler __cdecl _set_thread_local_invalid_parameter_handler(_invalid_parameter_handler handler);
}
#endif
