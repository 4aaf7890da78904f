/*
 * Declares a separate type for locale failures, so that a handler can single them out.
 */
#pragma once
#include "velmor/lumo/exception/Exception.h"

namespace velmor::lumo::exception {

// The text is fixed and does not say which locale was meant.
class InvalidLocale : public Exception {
public:
    InvalidLocale() noexcept = default;
    InvalidLocale(const InvalidLocale&) = default;
    InvalidLocale& operator=(const InvalidLocale&) = default;
    ~InvalidLocale() override;

    const char* what() const noexcept override;
    int32_t GetErrorCode() const override;
};

}  // namespace velmor::lumo::exception
