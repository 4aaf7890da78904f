/*
 * Converts narrow text to UTF-16 through one helper around MultiByteToWideChar. Callers usually
 * take the size from the first overload, then pass a buffer of that size to the second with the
 * same code page and source.
 */
#include "velmor/lumo/osdep/AnsiToWide.h"

#include <windows.h>

#include "velmor/lumo/NumericCast.h"
#include "velmor/lumo/exception/Throw.h"
#include "velmor/lumo/osdep/WinError.h"
#include "velmor/lumo/osdep/_GetCodePageID.h"

namespace velmor::lumo::osdep {

namespace {

uint32_t convert(const char* codePageName, const char* source, uint32_t sourceLength, wchar_t* destination,
                 uint32_t destinationLength) {
    uint32_t codePage = _GetCodePageID(codePageName);
    // MultiByteToWideChar treats a zero length as an error, so empty input must be answered here,
    // after the code page lookup.
    if (sourceLength == 0) {
        return 0;
    }
    int result = ::MultiByteToWideChar(codePage, 0, source, NumericCast<int32_t>(static_cast<int64_t>(sourceLength)),
                                       destination, NumericCast<int32_t>(static_cast<int64_t>(destinationLength)));
    if (result == 0) {
        LUMO_THROW(WinError());
    }
    return static_cast<uint32_t>(result);
}

}  // namespace

uint32_t AnsiToWide(const char* codePageName, const char* source, uint32_t sourceLength) {
    // A destination length of 0 makes the system return the required count and write nothing.
    return convert(codePageName, source, sourceLength, nullptr, 0);
}

uint32_t AnsiToWide(const char* codePageName, const char* source, uint32_t sourceLength, wchar_t* destination,
                    uint32_t destinationLength) {
    // When both lengths are 0 there is nothing to convert, and the helper returns 0.
    if (destinationLength == 0 && sourceLength != 0) {
        // The system would answer a count instead of converting.
        _GetCodePageID(codePageName);
        LUMO_THROW(WinError(ERROR_INSUFFICIENT_BUFFER));
    }
    return convert(codePageName, source, sourceLength, destination, destinationLength);
}

}  // namespace velmor::lumo::osdep
