#pragma once
// The small text files of the upload queue (state files, the queue index):
// read whole with a size bound, taken apart into lines.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace ZEFR {

// Nothing when the file cannot be opened or read, or is larger than maxSize;
// *error then tells which (ERROR_FILE_TOO_LARGE for the size).
std::optional<std::string> readSmallFile(const std::wstring& path, DWORD maxSize, DWORD* error = nullptr);
// The same from a file opened just now.
std::optional<std::string> readSmallFileFrom(HANDLE file, DWORD maxSize, DWORD* error = nullptr);

// The pieces of a text between separators, empty ones included.
template <class Text>
std::vector<Text> splitAt(const Text& text, typename Text::value_type separator) {
    std::vector<Text> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == Text::npos ? Text::npos : end - start));
        if (end == Text::npos) return pieces;
        start = end + 1;
    }
}

// The lines of a text, without their "\n" or "\r\n"; empty lines included.
std::vector<std::string> splitLines(const std::string& text);

// 32 random lower-case hexadecimal digits (a fresh UUID's bytes).
std::string randomHexText();

}  // namespace ZEFR
