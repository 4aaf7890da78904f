/*
 * Returns a constant text and a constant negative code, whatever value was out of range.
 */
#include "velmor/lumo/exception/OutOfRange.h"

namespace velmor::lumo::exception {

OutOfRange::~OutOfRange() = default;

const char* OutOfRange::what() const noexcept { return "Out of range"; }

int32_t OutOfRange::GetErrorCode() const { return static_cast<int32_t>(0x8ABC7007u); }

}  // namespace velmor::lumo::exception
