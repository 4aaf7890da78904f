#pragma once
#include <cstdint>

namespace velmor::lumo::osdep {

// How many narrow elements sourceLength UTF-16 elements become in the named
// code page (see _GetCodePageID). Characters the code page lacks get the
// system's replacement. An empty source gives 0 without asking the system; a
// failing conversion throws WinError.
uint32_t WideToAnsi(const char* codePageName, const wchar_t* source, uint32_t sourceLength);

// Converts into destination (room for destinationLength elements, no NUL is
// written) and returns the number of elements written.
uint32_t WideToAnsi(const char* codePageName, const wchar_t* source, uint32_t sourceLength, char* destination,
                    uint32_t destinationLength);

}  // namespace velmor::lumo::osdep
