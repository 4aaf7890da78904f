/*
 * Puts a fixed prefix before the caller's text; what() points into message and lives no longer
 * than it.
 */
#include "velmor/lumo/exception/OutOfRange2.h"

namespace velmor::lumo::exception {

OutOfRange2::OutOfRange2(const AnsiString& text) : message("Out of range: ") { message.append(text); }

OutOfRange2::~OutOfRange2() = default;

const char* OutOfRange2::what() const noexcept { return message.text(); }

}  // namespace velmor::lumo::exception
