/*
 * Declares an exception for an absent object; both overrides work through a reference to the base
 * class.
 */
#pragma once
#include "velmor/lumo/exception/Exception.h"

namespace velmor::lumo::exception {

// It has no field for the object's name.
class NonexistentException : public Exception {
public:
    NonexistentException() noexcept = default;
    NonexistentException(const NonexistentException&) = default;
    NonexistentException& operator=(const NonexistentException&) = default;
    ~NonexistentException() override;

    const char* what() const noexcept override;
    int32_t GetErrorCode() const override;
};

}  // namespace velmor::lumo::exception
