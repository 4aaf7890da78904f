/*
 * Reports a literal text and 0x80004001, the standard COM code E_NOTIMPL, as a signed number.
 */
#include "velmor/lumo/exception/NotImplemented.h"

namespace velmor::lumo::exception {

NotImplemented::~NotImplemented() = default;

const char* NotImplemented::what() const noexcept { return "Not implemented"; }

int32_t NotImplemented::GetErrorCode() const { return static_cast<int32_t>(0x80004001u); }

}  // namespace velmor::lumo::exception
