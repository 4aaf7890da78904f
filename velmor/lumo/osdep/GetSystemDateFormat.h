#pragma once
#include "velmor/lumo/String.h"

namespace velmor::lumo::osdep {

// The user's short-date picture as a C-library time format; throws WinError
// when the locale cannot be read.
String GetSystemDateFormat();

}  // namespace velmor::lumo::osdep
