/*
 * Answers both queries with constants: a text that names no object and a negative error code.
 */
#include "velmor/lumo/exception/NonexistentException.h"

namespace velmor::lumo::exception {

NonexistentException::~NonexistentException() = default;

const char* NonexistentException::what() const noexcept { return "The object does not exist"; }

int32_t NonexistentException::GetErrorCode() const { return static_cast<int32_t>(0x8ABC700Au); }

}  // namespace velmor::lumo::exception
