#pragma once
#include "velmor/lumo/AnsiString.h"
#include "velmor/lumo/exception/Exception.h"

namespace velmor::lumo::osdep {

// A failure reported by the operating system, with its own error code.
class OSException : public velmor::lumo::exception::Exception {
public:
    OSException();
    OSException(const OSException&) = default;
    OSException& operator=(const OSException&) = default;
    ~OSException() override;

    const char* what() const noexcept override;
    int32_t GetErrorCode() const override;
    virtual uint32_t GetOSErrorCode() const;

    AnsiString message;
    uint32_t osErrorCode = 0;
};

}  // namespace velmor::lumo::osdep
