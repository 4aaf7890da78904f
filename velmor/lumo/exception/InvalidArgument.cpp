/*
 * Gives the exception a literal text and a fixed code, which is negative as a signed number.
 */
#include "velmor/lumo/exception/InvalidArgument.h"

namespace velmor::lumo::exception {

InvalidArgument::~InvalidArgument() = default;

const char* InvalidArgument::what() const noexcept { return "Invalid argument(s)"; }

int32_t InvalidArgument::GetErrorCode() const { return static_cast<int32_t>(0x8ABC700Fu); }

}  // namespace velmor::lumo::exception
