/*
 * Supplies the fallback text and error code for derived types that do not override them.
 */
#include "velmor/lumo/exception/Exception.h"

namespace velmor::lumo::exception {

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return "unspecified exception"; }

int32_t Exception::GetErrorCode() const { return -1; }

}  // namespace velmor::lumo::exception
