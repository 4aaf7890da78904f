/*
 * Turns a Windows error code into an exception with readable text and a library error number.
 * Construction stores the code first, then asks the system for its message and trims it. If no
 * usable text results, the exception is still built, with its code but without assigning a
 * message. The library number is worked out from the stored code on each request.
 */
#include "velmor/lumo/osdep/WinError.h"

#include <windows.h>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace velmor::lumo::osdep {

// The delegation reads GetLastError before any base construction can
// allocate and so overwrite it.
WinError::WinError() : WinError(static_cast<uint32_t>(::GetLastError())) {}

WinError::WinError(uint32_t code) {
    osErrorCode = code;
    UniqueLocalMemory buffer;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system writes a pointer to its own allocation
    // through this argument, hence the cast. Inserts are ignored because no arguments are passed
    // for them.
    DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
                         nullptr, code, 0, reinterpret_cast<LPSTR>(buffer.put()), 0, nullptr);
    if (length == 0 || !buffer) {
        return;
    }
    const char* text = static_cast<const char*>(buffer.get());
    uint32_t kept = keptMessageLength(text, length);
    if (kept != 0) {
        message = AnsiString(text, kept);
    }
}

WinError::~WinError() = default;

uint32_t WinError::keptMessageLength(const char* text, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        // "Done.\r\n" has its carriage return at 5, so 4 characters stay: "Done". At index 0, i -
        // 1 would wrap around.
        if (text[i] == '\r') {
            // The carriage return and the full stop before it go.
            return i >= 2 ? i - 1 : 0;
        }
    }
    return length;
}

int32_t WinError::GetErrorCode() const {
    switch (osErrorCode) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return 7;
    case ERROR_TOO_MANY_OPEN_FILES: return 11;
    case ERROR_ACCESS_DENIED: return static_cast<int32_t>(0x80070005u);
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_PARAMETER: return 1;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return 2;
    case ERROR_BAD_FORMAT: return 23;
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return 8;
    case ERROR_BAD_UNIT: return 37;
    case ERROR_CRC: return -508;
    case ERROR_HANDLE_EOF: return 4;
    case ERROR_HANDLE_DISK_FULL: return 9;
    case ERROR_FILE_EXISTS: return -98;
    default: return OSException::GetErrorCode();
    }
}

}  // namespace velmor::lumo::osdep
