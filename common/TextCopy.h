// The one bounded copy of a wide text into a fixed text field, used wherever
// a text goes into a record, a message or a caller's buffer of fixed size.
//
// It runs on crash paths and inside the runtime's own error handling: it
// allocates nothing, takes no lock and calls no library function.
#pragma once

#include <cstddef>

namespace ZEFR {

// The length to give for a text that is known only to be terminated.
constexpr size_t TerminatedText = static_cast<size_t>(-1);

// Copies the text into a field of `capacity` characters: at most
// capacity - 1 characters, at most `length` of them, and none from the first
// terminator on; then terminates the field. It reads no character past
// `length`, so a fixed field that a peer may have left unterminated is read
// with its size as the length. A null text copies as empty; a capacity of 0
// leaves the field untouched. Returns the number of characters copied.
constexpr size_t copyBoundedText(wchar_t* field, size_t capacity, const wchar_t* text,
                                 size_t length = TerminatedText) noexcept {
    if (capacity == 0) return 0;
    size_t count = 0;
    if (text) {
        for (; count < capacity - 1 && count < length && text[count] != L'\0'; ++count) field[count] = text[count];
    }
    field[count] = L'\0';
    return count;
}

// The same for a field whose capacity its type states.
template <size_t Capacity>
constexpr size_t copyBoundedText(wchar_t (&field)[Capacity], const wchar_t* text,
                                 size_t length = TerminatedText) noexcept {
    return copyBoundedText(field, Capacity, text, length);
}

namespace text_copy_checks {
// A long text is cut to the field, a length bound stops the copy before the
// terminator, and the copy ends at a terminator within the bound.
constexpr bool cutsAndBounds() {
    wchar_t field[4] = {L'x', L'x', L'x', L'x'};
    if (copyBoundedText(field, L"abcdef") != 3 || field[2] != L'c' || field[3] != L'\0') return false;
    if (copyBoundedText(field, L"abcdef", 1) != 1 || field[0] != L'a' || field[1] != L'\0') return false;
    const wchar_t unterminated[2] = {L'y', L'z'};
    if (copyBoundedText(field, unterminated, 2) != 2 || field[1] != L'z' || field[2] != L'\0') return false;
    return copyBoundedText(field, nullptr) == 0 && field[0] == L'\0';
}
static_assert(cutsAndBounds(), "bounded text copy");
}  // namespace text_copy_checks

}  // namespace ZEFR
