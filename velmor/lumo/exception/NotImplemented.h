/*
 * Declares the exception whose error code COM callers know as E_NOTIMPL.
 */
#pragma once
#include "velmor/lumo/exception/Exception.h"

namespace velmor::lumo::exception {

// Only the inherited file and line can tell which operation was meant.
class NotImplemented : public Exception {
public:
    NotImplemented() noexcept = default;
    NotImplemented(const NotImplemented&) = default;
    NotImplemented& operator=(const NotImplemented&) = default;
    ~NotImplemented() override;

    const char* what() const noexcept override;
    int32_t GetErrorCode() const override;
};

}  // namespace velmor::lumo::exception
