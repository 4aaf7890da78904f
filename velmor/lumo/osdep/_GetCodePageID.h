#pragma once
#include <cstdint>

namespace velmor::lumo::osdep {

// The code page of a name: "" (or null) is the process's ANSI code page (0),
// "US-ASCII" is 20127, "cp932" is 932. Names match exactly, case included;
// any other name throws InvalidLocale.
uint32_t _GetCodePageID(const char* name);

}  // namespace velmor::lumo::osdep
