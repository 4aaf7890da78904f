#pragma once
#include "velmor/lumo/AnsiString.h"
#include "velmor/lumo/exception/OutOfRange.h"

namespace velmor::lumo::exception {

// An OutOfRange that says what was out of range.
class OutOfRange2 : public OutOfRange {
public:
    explicit OutOfRange2(const AnsiString& text);
    OutOfRange2(const OutOfRange2&) = default;
    OutOfRange2& operator=(const OutOfRange2&) = default;
    ~OutOfRange2() override;

    const char* what() const noexcept override;

    AnsiString message;
};

}  // namespace velmor::lumo::exception
