#pragma once

#include <cstddef>
#include <cstring>

namespace ZEFR {

// Copies at most size - 1 characters of the text into a host buffer of
// `size` characters (size at least 1) and always terminates it.
inline void copyTruncated(wchar_t* buffer, size_t size, const wchar_t* text, size_t length) noexcept {
    size_t count = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, text, count * sizeof(wchar_t));
    buffer[count] = L'\0';
}

}  // namespace ZEFR
