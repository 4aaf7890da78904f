#pragma once
// UTF-8 is what goes on the wire, into state files and into the log; the
// system and the command line speak UTF-16.
#include <string>

namespace ZEFR {

// Unpaired surrogates become U+FFFD.
std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const std::string& text);

// A text from a peer made safe for one log line: control characters become
// spaces and the text is cut to maxLength bytes.
std::string printableExcerpt(const std::string& text, size_t maxLength);

}  // namespace ZEFR
