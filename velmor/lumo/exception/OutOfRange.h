/*
 * Declares the exception that guarded 32-bit arithmetic throws when a result does not fit.
 */
#pragma once
#include "velmor/lumo/exception/Exception.h"

namespace velmor::lumo::exception {

// StringBase::grow catches exactly this type to fall back to a smaller block.
class OutOfRange : public Exception {
public:
    OutOfRange() noexcept = default;
    OutOfRange(const OutOfRange&) = default;
    OutOfRange& operator=(const OutOfRange&) = default;
    ~OutOfRange() override;

    const char* what() const noexcept override;
    int32_t GetErrorCode() const override;
};

}  // namespace velmor::lumo::exception
