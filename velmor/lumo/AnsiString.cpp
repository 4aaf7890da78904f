/*
 * Converts wide text in two passes: one call measures the narrow length, a second fills a block of
 * that size, and the string returned is built around that block.
 */
#include "velmor/lumo/AnsiString.h"

#include <cwchar>

#include "velmor/lumo/NumericCast.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/osdep/WideToAnsi.h"

namespace velmor::lumo {

AnsiString::AnsiString(const String& wideText) : AnsiString(fromWide(wideText.text(), wideText.length())) {}

AnsiString::AnsiString(const wchar_t* wideText)
    : AnsiString(fromWide(wideText, wideText != nullptr ? NumericCast<uint32_t>(std::wcslen(wideText)) : 0)) {}

AnsiString AnsiString::fromWide(const wchar_t* wideText, uint32_t length) {
    if (length == 0) {
        return AnsiString();
    }
    uint32_t count = osdep::WideToAnsi("", wideText, length);
    char* block = allocateBlock(count);
    uint32_t written = 0;
    // No string object holds the block yet, so a conversion that throws must free it here or it
    // leaks.
    try {
        written = osdep::WideToAnsi("", wideText, length, block, count);
    } catch (...) {
        freeBlock(block);
        throw;
    }
    return AnsiString(block, written, count);
}

}  // namespace velmor::lumo
