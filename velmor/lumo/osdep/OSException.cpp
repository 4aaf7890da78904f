/*
 * Gives system failures a default text and code 0, and reports one fixed general code beside the
 * system's own.
 */
#include "velmor/lumo/osdep/OSException.h"

namespace velmor::lumo::osdep {

OSException::OSException() : message("Unknown error") {}

OSException::~OSException() = default;

const char* OSException::what() const noexcept { return message.text(); }

int32_t OSException::GetErrorCode() const { return 42; }

uint32_t OSException::GetOSErrorCode() const { return osErrorCode; }

}  // namespace velmor::lumo::osdep
