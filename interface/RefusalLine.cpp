/*
 * Assembles one line of debugger text in a fixed buffer. A constructor writes the opening, chained
 * calls add the rule and the arguments, and write() ends the line, sends it and returns the stored
 * code, so an export can build, send and return in one expression. Every piece passes through
 * append(), which drops what no longer fits and keeps the text terminated.
 */
#include "interface/RefusalLine.h"

#include "zefrInterface.hpp"

namespace ZEFR {

namespace {
const wchar_t Prefix[] = L"zefrInterface: ";
}  // namespace

// One table of names, shared with the C++ layer that hosts include.
const wchar_t* resultCodeName(HRESULT code) noexcept { return zefr::resultName(code); }

RefusalLine::RefusalLine(const wchar_t* exportName, HRESULT code) noexcept : code_(code) {
    text_[0] = L'\0';
    append(Prefix);
    append(exportName);
    append(L" returned ");
    append(resultCodeName(code));
    append(L" (0x");
    // The cast to 32 bits stops a negative code from being sign-extended: E_FAIL shows as
    // 80004005, not FFFFFFFF80004005.
    appendHex(static_cast<uint32_t>(code), 8);
    append(L"): ");
}

RefusalLine::RefusalLine(const wchar_t* exportName, const wchar_t* outcome) noexcept : code_(S_OK) {
    text_[0] = L'\0';
    append(Prefix);
    append(exportName);
    append(L" ");
    append(outcome);
    append(L": ");
}

RefusalLine& RefusalLine::rule(const wchar_t* text) noexcept {
    append(text);
    return *this;
}

RefusalLine& RefusalLine::windowsError(uint32_t error) noexcept {
    append(L"; Windows error ");
    appendDecimal(error);
    return *this;
}

RefusalLine& RefusalLine::argument(const wchar_t* name, const wchar_t* text) noexcept {
    append(L": ");
    append(name);
    append(L" = ");
    if (!text) {
        append(L"null");
        return *this;
    }
    append(L"\"");
    // The scan stops at the terminator or after 512 characters, whichever comes first. A text of
    // exactly 512 is shown whole; one of 513 loses its last character and gets the dots inside the
    // quotes.
    size_t shown = 0;
    while (shown < ArgumentCharacters && text[shown] != L'\0') ++shown;
    append(text, shown);
    if (text[shown] != L'\0') append(L"...");
    append(L"\"");
    return *this;
}

RefusalLine& RefusalLine::argument(const wchar_t* name, uint64_t value) noexcept {
    append(L": ");
    append(name);
    append(L" = ");
    appendDecimal(value);
    append(L" (0x");
    appendHex(value, 1);
    append(L")");
    return *this;
}

RefusalLine& RefusalLine::hexArgument(const wchar_t* name, uint64_t value) noexcept {
    append(L": ");
    append(name);
    append(L" = 0x");
    appendHex(value, 1);
    return *this;
}

HRESULT RefusalLine::write() noexcept {
    // The line break goes in even when the text was cut.
    if (length_ > Capacity - 2) length_ = Capacity - 2;
    // At most 1022 characters precede the break, so it lands at index 1022 at the latest and the
    // terminator at 1023, the last element.
    text_[length_++] = L'\n';
    text_[length_] = L'\0';
    // OutputDebugStringW leaves the last-error value alone on Windows, not
    // always under emulators; the host may be about to read it.
    DWORD lastError = GetLastError();
    OutputDebugStringW(text_);
    SetLastError(lastError);
    return code_;
}

void RefusalLine::append(const wchar_t* text, size_t limit) noexcept {
    if (!text) return;
    // One place is kept for the line break.
    for (size_t i = 0; i < limit && text[i] != L'\0' && length_ < Capacity - 2; ++i) text_[length_++] = text[i];
    text_[length_] = L'\0';
}

// Digits come out lowest first, are padded with zeros and then reversed: 0x1F with eight digits is
// collected as F1000000 and appended as 0000001F. The do loop gives zero one digit.
void RefusalLine::appendHex(uint64_t value, int minimumDigits) noexcept {
    wchar_t digits[16];
    int count = 0;
    do {
        digits[count++] = L"0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0 && count < 16);
    while (count < minimumDigits && count < 16) digits[count++] = L'0';
    wchar_t reversed[17];
    for (int i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
    reversed[count] = L'\0';
    append(reversed);
}

void RefusalLine::appendDecimal(uint64_t value) noexcept {
    // The largest 64-bit value has 20 decimal digits, which leaves one element for the terminator
    // in the reversed copy.
    wchar_t digits[21];
    int count = 0;
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    wchar_t reversed[21];
    for (int i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
    reversed[count] = L'\0';
    append(reversed);
}

}  // namespace ZEFR
