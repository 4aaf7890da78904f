/*
 * Declares a failure type with no data of its own beyond the inherited file and line.
 */
#pragma once
#include "velmor/lumo/exception/Exception.h"

namespace velmor::lumo::exception {

// Handlers for Exception catch it too and still get its own text and code.
class InvalidArgument : public Exception {
public:
    InvalidArgument() noexcept = default;
    InvalidArgument(const InvalidArgument&) = default;
    InvalidArgument& operator=(const InvalidArgument&) = default;
    ~InvalidArgument() override;

    const char* what() const noexcept override;
    int32_t GetErrorCode() const override;
};

}  // namespace velmor::lumo::exception
