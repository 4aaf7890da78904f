/*
 * Returns a string literal, so reporting exhausted memory needs no further allocation.
 */
#include "velmor/lumo/exception/BadAllocation.h"

namespace velmor::lumo::exception {

BadAllocation::~BadAllocation() = default;

const char* BadAllocation::what() const noexcept { return "bad allocation"; }

}  // namespace velmor::lumo::exception
