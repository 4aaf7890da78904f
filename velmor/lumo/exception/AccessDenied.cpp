/*
 * Builds the whole message in the constructor, so what() has nothing to convert or allocate. The
 * returned text belongs to the exception object.
 */
#include "velmor/lumo/exception/AccessDenied.h"

#include "velmor/lumo/String.h"

namespace velmor::lumo::exception {

AccessDenied::AccessDenied(const String& path) : message("Access denied: ") { message.append(AnsiString(path)); }

AccessDenied::~AccessDenied() = default;

const char* AccessDenied::what() const noexcept { return message.text(); }

int32_t AccessDenied::GetErrorCode() const { return static_cast<int32_t>(0x8ABC7019u); }

}  // namespace velmor::lumo::exception
