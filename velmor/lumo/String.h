#pragma once
#include <cstdint>
#include <type_traits>

#include "velmor/lumo/StringBase.h"

namespace velmor::lumo {

// UTF-16 text. Comparison is locale-aware and ignores case.
class String : public StringBase<wchar_t> {
public:
    using StringBase<wchar_t>::StringBase;

    String() = default;
    String(const String&) = default;
    String(String&&) noexcept = default;
    String& operator=(const String&) = default;
    String& operator=(String&&) noexcept = default;
    String(const StringBase<wchar_t>& other) : StringBase<wchar_t>(other) {}
    // The range [first, last). A template, so that String(text, 0) stays a count.
    template <class Pointer,
              class = std::enable_if_t<std::is_same_v<Pointer, const wchar_t*> || std::is_same_v<Pointer, wchar_t*>>>
    String(const wchar_t* first, Pointer last) : StringBase<wchar_t>(first, rangeLength(first, last)) {}
    String(uint32_t count, wchar_t ch);
    // Converted from the process's ANSI code page; a null pointer gives the empty string.
    String(const char* ansiText);

    String& append(const wchar_t* text) {
        StringBase<wchar_t>::append(text);
        return *this;
    }
    String& append(const StringBase<wchar_t>& other) {
        StringBase<wchar_t>::append(other);
        return *this;
    }
    String& append(uint32_t count, wchar_t ch) {
        StringBase<wchar_t>::append(count, ch);
        return *this;
    }
    String& assign(const wchar_t* text, uint32_t count) {
        StringBase<wchar_t>::assign(text, count);
        return *this;
    }

    // At most count elements from position on (npos: the rest). A position
    // beyond the length throws OutOfRange2.
    String substring(uint32_t position, uint32_t count = npos) const;

    // Negative, zero or positive; embedded NULs are compared by code.
    int compare(const String& other) const;
    // Compares up to the first NUL of each text; null counts as empty.
    bool equals(const wchar_t* text) const;

    friend bool operator<(const String& a, const String& b) { return a.compare(b) < 0; }

    // A new string holding exactly both texts, one after the other.
    static String joined(const wchar_t* first, uint32_t firstLength, const wchar_t* second, uint32_t secondLength);

private:
    String(wchar_t* block, uint32_t length, uint32_t capacity) noexcept
        : StringBase<wchar_t>(block, length, capacity) {}
    static String fromAnsi(const char* ansiText);
    static uint32_t rangeLength(const wchar_t* first, const wchar_t* last);
};

String operator+(const String& first, const String& second);
String operator+(const wchar_t* first, const String& second);
// A copy of first with second appended (and room to grow).
String operator+(const String& first, const wchar_t* second);

}  // namespace velmor::lumo
