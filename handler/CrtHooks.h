// The C runtime's hooks for invalid parameters, pure virtual calls and
// SIGABRT, from the Universal CRT that MSVC-built hosts share.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include "velmor/lumo/CrtDeclarations.h"

namespace ZEFR {

// What signal() takes and returns for SIGABRT.
using AbortSignalHandler = void(__cdecl*)(int);

}  // namespace ZEFR
