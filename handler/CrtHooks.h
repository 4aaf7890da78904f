// The C runtime's hooks for invalid parameters and pure virtual calls, from
// the Universal CRT that MSVC-built hosts share.
#pragma once

#include <stdlib.h>

#if defined(__MINGW32__)
// MinGW-w64's headers leave out the runtime's default report.
extern "C" void __cdecl _invalid_parameter_noinfo(void);
#endif
