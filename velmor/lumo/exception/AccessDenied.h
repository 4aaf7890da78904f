#pragma once
#include "velmor/lumo/AnsiString.h"
#include "velmor/lumo/exception/Exception.h"

namespace velmor::lumo {
class String;
}

namespace velmor::lumo::exception {

// A file-system object that could not be changed; the message names the path.
class AccessDenied : public Exception {
public:
    // The path is converted to the process's ANSI code page; a failing
    // conversion throws its own WinError instead.
    explicit AccessDenied(const String& path);
    AccessDenied(const AccessDenied&) = default;
    AccessDenied& operator=(const AccessDenied&) = default;
    ~AccessDenied() override;

    const char* what() const noexcept override;
    int32_t GetErrorCode() const override;

    AnsiString message;
};

}  // namespace velmor::lumo::exception
