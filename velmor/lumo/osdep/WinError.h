#pragma once
#include <cstdint>

#include "velmor/lumo/osdep/OSException.h"

namespace velmor::lumo::osdep {

// A failed Windows call, with the system's message text for its error code.
class WinError : public OSException {
public:
    // Takes the calling thread's last error; make it right after the failing call.
    WinError();
    explicit WinError(uint32_t code);
    WinError(const WinError&) = default;
    WinError& operator=(const WinError&) = default;
    ~WinError() override;

    int32_t GetErrorCode() const override;

    // How many characters of a system message text are kept: the text up to
    // the full stop before its first carriage return. 0 means the text is not
    // usable (it would end before its start or be empty).
    static uint32_t keptMessageLength(const char* text, uint32_t length);
};

}  // namespace velmor::lumo::osdep
