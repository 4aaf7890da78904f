/*
 * Pairs a literal text with a fixed negative error code, so neither query can fail.
 */
#include "velmor/lumo/exception/InvalidLocale.h"

namespace velmor::lumo::exception {

InvalidLocale::~InvalidLocale() = default;

const char* InvalidLocale::what() const noexcept { return "Invalid locale"; }

int32_t InvalidLocale::GetErrorCode() const { return static_cast<int32_t>(0x8ABC7024u); }

}  // namespace velmor::lumo::exception
