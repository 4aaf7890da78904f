/*
 * Converts between UTF-16 and UTF-8 by calling Windows twice, first for the length and then to
 * fill a string of that size.
 */
#include "tests/support/Text.h"

#include <windows.h>

namespace zefr_test {

std::string narrowText(const std::wstring& text) {
    // The conversion calls reject a length of zero. Other lengths are passed without the
    // terminator, so none ends up in the result.
    if (text.empty()) return std::string();
    int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &result[0], size, nullptr, nullptr);
    return result;
}

std::wstring wideText(const std::string& text) {
    if (text.empty()) return std::wstring();
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &result[0], size);
    return result;
}

}  // namespace zefr_test
