#pragma once

#include <cwchar>

namespace ZEFR {

// Copies at most 127 characters into a 128-character record field and
// terminates it. Allocates nothing and calls no formatting code, so it is
// safe inside the runtime's own error handling.
inline void copyAssertionText(wchar_t (&field)[128], const wchar_t* text) noexcept {
    if (!text) text = L"(null)";
    size_t i = 0;
    for (; text[i] != L'\0' && i < 127; ++i) field[i] = text[i];
    field[i] = L'\0';
}

}  // namespace ZEFR
