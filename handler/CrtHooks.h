// The C runtime's hooks for invalid parameters and pure virtual calls, from
// the Universal CRT that MSVC-built hosts share.
#pragma once

#include <stdlib.h>

#include "velmor/lumo/CrtDeclarations.h"
