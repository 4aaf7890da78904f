#pragma once
#include <cstdint>

#include "velmor/lumo/StringBase.h"

namespace velmor::lumo {

class String;

// Narrow text in an ANSI code page.
class AnsiString : public StringBase<char> {
public:
    using StringBase<char>::StringBase;

    AnsiString() = default;
    AnsiString(const AnsiString&) = default;
    AnsiString(AnsiString&&) noexcept = default;
    AnsiString& operator=(const AnsiString&) = default;
    AnsiString& operator=(AnsiString&&) noexcept = default;
    AnsiString(const StringBase<char>& other) : StringBase<char>(other) {}
    // Converted to the process's ANSI code page; characters it lacks are
    // replaced by the system's default. A null pointer gives the empty string.
    explicit AnsiString(const String& wideText);
    explicit AnsiString(const wchar_t* wideText);

    AnsiString& append(const char* text) {
        StringBase<char>::append(text);
        return *this;
    }
    AnsiString& append(const StringBase<char>& other) {
        StringBase<char>::append(other);
        return *this;
    }
    AnsiString& append(uint32_t count, char ch) {
        StringBase<char>::append(count, ch);
        return *this;
    }
    AnsiString& assign(const char* text, uint32_t count) {
        StringBase<char>::assign(text, count);
        return *this;
    }

private:
    AnsiString(char* block, uint32_t length, uint32_t capacity) noexcept : StringBase<char>(block, length, capacity) {}
    static AnsiString fromWide(const wchar_t* wideText, uint32_t length);
};

}  // namespace velmor::lumo
