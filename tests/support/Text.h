// UTF-8 and UTF-16 texts, for output lines and failure messages.
#pragma once

#include <string>

namespace zefr_test {

std::string narrowText(const std::wstring& text);
std::wstring wideText(const std::string& text);

}  // namespace zefr_test
