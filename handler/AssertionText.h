#pragma once

#include "common/TextCopy.h"

namespace ZEFR {

// Copies at most 127 characters into a 128-character record field and
// terminates it; a missing text reads "(null)". Allocates nothing and calls
// no formatting code, so it is safe inside the runtime's own error handling.
inline void copyAssertionText(wchar_t (&field)[128], const wchar_t* text) noexcept {
    copyBoundedText(field, text ? text : L"(null)");
}

}  // namespace ZEFR
