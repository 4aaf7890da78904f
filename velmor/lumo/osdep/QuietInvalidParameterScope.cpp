#include "velmor/lumo/osdep/QuietInvalidParameterScope.h"

#include <cstdint>
#include <cstdlib>

#if defined(__MINGW32__)
// The Universal CRT exports it, but MinGW-w64's stdlib.h does not declare it.
extern "C" _invalid_parameter_handler __cdecl _set_thread_local_invalid_parameter_handler(
    _invalid_parameter_handler handler);
#endif

namespace velmor::lumo::osdep {

namespace {

// Returning makes the failing call report its error to its caller.
void __cdecl ignoreInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {}

}  // namespace

QuietInvalidParameterScope::QuietInvalidParameterScope() noexcept
    : previous_(_set_thread_local_invalid_parameter_handler(&ignoreInvalidParameter)) {}

QuietInvalidParameterScope::~QuietInvalidParameterScope() {
    _set_thread_local_invalid_parameter_handler(previous_);
}

}  // namespace velmor::lumo::osdep
