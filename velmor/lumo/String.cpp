/*
 * Builds UTF-16 strings from fills, ANSI text, slices and concatenations, and orders them with the
 * platform's case-blind comparison. Builders that know the size beforehand allocate a block, hand
 * it to the private adopting constructor, which writes the NUL, and so end up with no spare room.
 * Comparison splits both texts at embedded NULs: the runs between them go to the platform, the
 * NULs are compared by code.
 */
#include "velmor/lumo/String.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

#include "velmor/lumo/AnsiString.h"
#include "velmor/lumo/NumericCast.h"
#include "velmor/lumo/SafeInteger.h"
#include "velmor/lumo/exception/OutOfRange2.h"
#include "velmor/lumo/exception/Throw.h"
#include "velmor/lumo/osdep/AnsiToWide.h"

namespace velmor::lumo {

namespace {

// The platform's locale-aware, case-blind order of two counted texts.
int platformCompare(const wchar_t* a, uint32_t aLength, const wchar_t* b, uint32_t bLength) {
    // An empty text comes first; not every system accepts a zero count.
    if (aLength == 0 || bLength == 0) {
        return aLength == bLength ? 0 : (aLength == 0 ? -1 : 1);
    }
    // The explicit counts let a run end without a NUL, which compare needs when it passes slices
    // from the middle of a text.
    int result =
        ::CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, NumericCast<int32_t>(static_cast<int64_t>(aLength)),
                         b, NumericCast<int32_t>(static_cast<int64_t>(bLength)));
    switch (result) {
    case CSTR_LESS_THAN: return -1;
    case CSTR_GREATER_THAN: return 1;
    default: return 0;  // equal, or the call failed
    }
}

// Subtracts in 64 bits and clamps to the int range, so the sign stays right: 0 against 0xFFFFFFFF
// gives INT32_MIN, not a wrapped 1.
int lengthDifference(uint32_t aRest, uint32_t bRest) {
    int64_t difference = static_cast<int64_t>(aRest) - static_cast<int64_t>(bRest);
    if (difference > INT32_MAX) {
        return INT32_MAX;
    }
    if (difference < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int>(difference);
}

}  // namespace

// Both pointers must lie in the same text, with last not before first.
uint32_t String::rangeLength(const wchar_t* first, const wchar_t* last) { return NumericCast<uint32_t>(last - first); }

// The block pointers are private to the base class, so the fill goes through operator[]. A count
// of 0 leaves a block with just the NUL.
String::String(uint32_t count, wchar_t ch) : String(allocateBlock(count), count, count) {
    wchar_t* block = &(*this)[0];
    for (uint32_t i = 0; i < count; ++i) {
        block[i] = ch;
    }
}

String::String(const char* ansiText) : String(fromAnsi(ansiText)) {}

String String::fromAnsi(const char* ansiText) {
    if (ansiText == nullptr || *ansiText == '\0') {
        return String();
    }
    uint32_t sourceLength = NumericCast<uint32_t>(std::strlen(ansiText));
    // The first call only measures; the second one converts into a block of that size.
    uint32_t count = osdep::AnsiToWide("", ansiText, sourceLength);
    wchar_t* block = allocateBlock(count);
    uint32_t written = 0;
    try {
        written = osdep::AnsiToWide("", ansiText, sourceLength, block, count);
    } catch (...) {
        // No String owns the block yet, so it has to be freed here before the exception goes on.
        freeBlock(block);
        throw;
    }
    return String(block, written, count);
}

// A position equal to the length is allowed and gives an empty string. With length 5, position 3
// and count 10, rest is 2 and two elements are copied.
String String::substring(uint32_t position, uint32_t count) const {
    uint32_t total = length();
    if (position > total) {
        LUMO_THROW(exception::OutOfRange2(AnsiString("String offset out of range")));
    }
    uint32_t rest = total - position;
    return String(text() + position, count < rest ? count : rest);
}

// For "ab", NUL, "c" against "AB", NUL, "d", the runs "ab" and "AB" tie, the NULs tie at position
// 2, and the next round compares "c" with "d" and returns -1.
int String::compare(const String& other) const {
    const wchar_t* a = text();
    const wchar_t* b = other.text();
    const uint32_t aLength = length();
    const uint32_t bLength = other.length();
    uint32_t position = 0;
    for (;;) {
        // A run up to the first end or NUL of either text.
        const uint32_t start = position;
        while (position < aLength && position < bLength && a[position] != L'\0' && b[position] != L'\0') {
            ++position;
        }
        // One text has ended, so the whole remainders decide, including what the longer one still
        // holds.
        if (position == aLength || position == bLength) {
            return platformCompare(a + start, aLength - start, b + start, bLength - start);
        }
        int result = platformCompare(a + start, position - start, b + start, position - start);
        if (result != 0) {
            return result;
        }
        // NULs are compared by code, one position at a time.
        while (a[position] == L'\0' || b[position] == L'\0') {
            int difference = static_cast<int>(a[position]) - static_cast<int>(b[position]);
            if (difference != 0) {
                return difference;
            }
            ++position;
            // Stopping here keeps both indexes in range for the loop condition. If one text ends
            // right after a matching NUL, the longer one is greater: remainders of 0 and 2 give
            // -2.
            if (position == aLength || position == bLength) {
                return lengthDifference(aLength - position, bLength - position);
            }
        }
    }
}

bool String::equals(const wchar_t* other) const {
    int result = ::CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, text(), -1, other != nullptr ? other : L"", -1);
    return result == CSTR_EQUAL || result == 0;
}

String String::joined(const wchar_t* first, uint32_t firstLength, const wchar_t* second, uint32_t secondLength) {
    // Adding before allocating means that an overflowing total throws while there is nothing to
    // free.
    uint32_t total = SafeInteger::add(firstLength, secondLength);
    wchar_t* block = allocateBlock(total);
    // A null pointer is allowed with length 0, as operator+ passes for a null first text, so
    // memcpy must be skipped.
    if (firstLength != 0) {
        std::memcpy(block, first, static_cast<size_t>(firstLength) * sizeof(wchar_t));
    }
    if (secondLength != 0) {
        std::memcpy(block + firstLength, second, static_cast<size_t>(secondLength) * sizeof(wchar_t));
    }
    return String(block, total, total);
}

String operator+(const String& first, const String& second) {
    return String::joined(first.text(), first.length(), second.text(), second.length());
}

String operator+(const wchar_t* first, const String& second) {
    uint32_t firstLength = first != nullptr ? NumericCast<uint32_t>(std::wcslen(first)) : 0;
    return String::joined(first, firstLength, second.text(), second.length());
}

// Unlike joined, this goes through append and its growth: "abc" plus "de" needs 5 and normally
// gets capacity 10.
String operator+(const String& first, const wchar_t* second) {
    String result(first);
    result.append(second);
    return result;
}

}  // namespace velmor::lumo
