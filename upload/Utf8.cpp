/*
 * Converts between the system's UTF-16 and UTF-8, and trims foreign text for display. Both
 * converters call the system twice, first to measure and then to fill a string of just that size;
 * an empty, oversized or failed conversion gives an empty string, so callers cannot tell these
 * cases apart.
 */
#include "upload/Utf8.h"

#include <windows.h>

#include <climits>

namespace ZEFR {

std::string toUtf8(const std::wstring& text) {
    // One UTF-16 unit takes at most three bytes in UTF-8, so this bound keeps the needed size
    // within an int.
    if (text.empty() || text.size() > INT_MAX / 4) return std::string();
    const int length = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::string result(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, &result[0], needed, nullptr, nullptr);
    return result;
}

std::wstring fromUtf8(const std::string& text) {
    if (text.empty() || text.size() > INT_MAX) return std::wstring();
    const int length = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (needed <= 0) return std::wstring();
    std::wstring result(static_cast<size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, &result[0], needed);
    return result;
}

std::string printableExcerpt(const std::string& text, size_t maxLength) {
    std::string result = text.substr(0, maxLength);
    if (text.size() > maxLength) {
        // Never leave half a character at the cut.
        while (!result.empty() && (static_cast<unsigned char>(result.back()) & 0xC0) == 0x80) result.pop_back();
        // What is left at the end may be a lead byte without its followers: "aéb" cut to 2 bytes
        // ends in 0xC3, which goes, leaving "a".
        if (!result.empty() && static_cast<unsigned char>(result.back()) >= 0xC0) result.pop_back();
    }
    for (char& c : result) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    while (!result.empty() && result.back() == ' ') result.pop_back();
    size_t start = result.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : result.substr(start);
}

}  // namespace ZEFR
