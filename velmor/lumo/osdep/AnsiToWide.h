#pragma once
#include <cstdint>

namespace velmor::lumo::osdep {

// How many UTF-16 elements sourceLength narrow elements in the named code
// page (see _GetCodePageID) become. An empty source gives 0 without asking the
// system; a failing conversion throws WinError.
uint32_t AnsiToWide(const char* codePageName, const char* source, uint32_t sourceLength);

// Converts into destination (room for destinationLength elements, no NUL is
// written) and returns the number of elements written.
uint32_t AnsiToWide(const char* codePageName, const char* source, uint32_t sourceLength, wchar_t* destination,
                    uint32_t destinationLength);

}  // namespace velmor::lumo::osdep
