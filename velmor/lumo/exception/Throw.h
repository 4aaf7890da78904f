#pragma once
#include <cstdint>
#include <type_traits>

#include "velmor/lumo/exception/Exception.h"

namespace velmor::lumo::exception {

// Stamps the throw site into the exception and throws a copy of it.
template <class ExceptionType>
[[noreturn]] void throwAt(ExceptionType exceptionObject, const char* file, uint32_t line) {
    static_assert(std::is_base_of_v<Exception, ExceptionType>, "LUMO_THROW takes a velmor::lumo::exception::Exception");
    exceptionObject.file = file;
    exceptionObject.line = line;
    throw exceptionObject;
}

}  // namespace velmor::lumo::exception

// Every throw of a foundation exception goes through this, so that each one
// records where it happened: LUMO_THROW(velmor::lumo::osdep::WinError());
#define LUMO_THROW(exceptionExpression) \
    ::velmor::lumo::exception::throwAt((exceptionExpression), __FILE__, static_cast<uint32_t>(__LINE__))
