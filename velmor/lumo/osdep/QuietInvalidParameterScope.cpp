#include "velmor/lumo/osdep/QuietInvalidParameterScope.h"

#include <cstdint>
#include <cstdlib>

#include "velmor/lumo/CrtDeclarations.h"

namespace velmor::lumo::osdep {

namespace {

// Returning makes the failing call report its error to its caller.
void __cdecl ignoreInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {}

}  // namespace

QuietInvalidParameterScope::QuietInvalidParameterScope() noexcept
    : previous_(_set_thread_local_invalid_parameter_handler(&ignoreInvalidParameter)) {}

QuietInvalidParameterScope::~QuietInvalidParameterScope() { _set_thread_local_invalid_parameter_handler(previous_); }

}  // namespace velmor::lumo::osdep
