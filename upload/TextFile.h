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

// The lines of a text, without their "\n" or "\r\n"; empty lines included.
std::vector<std::string> splitLines(const std::string& text);

// 32 random lower-case hexadecimal digits (a fresh UUID's bytes).
std::string randomHexText();

}  // namespace ZEFR
