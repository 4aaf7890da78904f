/*
 * Builds one report line in a fixed stack buffer and writes it out in the destructor. The field
 * methods put the key down through beginField and the value through appendClean or appendRaw, and
 * appendRaw is where the length limit is enforced. Text from outside has its tabs and line breaks
 * replaced, so it cannot split a field or a line.
 */
#include "OutputLine.h"

#include <stdio.h>
#include <string.h>

OutputLine::OutputLine(const char* event) : length_(0) { appendClean(event, strlen(event)); }

OutputLine::~OutputLine() {
    // Room for the newline was kept free by appendRaw.
    buffer_[length_++] = '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer_, static_cast<DWORD>(length_), &written, nullptr);
}

void OutputLine::appendRaw(const char* text, size_t count) {
    // One byte stays reserved, so length_ never exceeds 1023 and the destructor's newline fits at
    // index 1023. Text beyond that is cut silently.
    size_t room = sizeof(buffer_) - 1 - length_;
    if (count > room) count = room;
    memcpy(buffer_ + length_, text, count);
    length_ += count;
}

// Tabs and line breaks would break the line format; they become '?'.
void OutputLine::appendClean(const char* text, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r') c = '?';
        appendRaw(&c, 1);
    }
}

void OutputLine::beginField(const char* key) {
    appendRaw("\t", 1);
    appendClean(key, strlen(key));
    appendRaw("=", 1);
}

OutputLine& OutputLine::text(const char* key, const char* value) {
    beginField(key);
    if (value == nullptr) value = "<null>";
    appendClean(value, strlen(value));
    return *this;
}

OutputLine& OutputLine::text(const char* key, const wchar_t* value) {
    return text(key, value, value == nullptr ? 0 : wcslen(value));
}

OutputLine& OutputLine::text(const char* key, const wchar_t* value, size_t count) {
    if (value == nullptr) return text(key, static_cast<const char*>(nullptr));
    beginField(key);
    // Stops at the terminator or at count, whichever comes first, so a full field without a
    // terminator is not read past its end.
    size_t limit = 0;
    while (limit < count && value[limit] != L'\0') ++limit;
    // Three bytes at most per UTF-16 unit; longer texts are cut.
    const size_t maximumCharacters = 320;
    if (limit > maximumCharacters) limit = maximumCharacters;
    char utf8[3 * maximumCharacters];
    int converted = 0;
    // WideCharToMultiByte fails on a length of 0, so an empty text skips it and prints as an empty
    // value.
    if (limit > 0) {
        converted = WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(limit), utf8,
                                        static_cast<int>(sizeof(utf8)), nullptr, nullptr);
        if (converted <= 0) {
            appendRaw("<unconvertible>", 15);
            return *this;
        }
    }
    appendClean(utf8, static_cast<size_t>(converted));
    return *this;
}

OutputLine& OutputLine::number(const char* key, uint64_t value) {
    char digits[32];
    int count = snprintf(digits, sizeof(digits), "%llu", static_cast<unsigned long long>(value));
    beginField(key);
    appendRaw(digits, static_cast<size_t>(count));
    return *this;
}

OutputLine& OutputLine::hex(const char* key, uint64_t value) {
    char digits[32];
    int count = snprintf(digits, sizeof(digits), "0x%llx", static_cast<unsigned long long>(value));
    beginField(key);
    appendRaw(digits, static_cast<size_t>(count));
    return *this;
}
