// One line of the test host's report on standard output: an event name and
// tab-separated key=value fields, written with a single WriteFile when the
// line goes out of scope, so lines of different threads never interleave and
// nothing waits in a buffer when the process dies.
//
// The line lives on the stack and allocates nothing: it is used inside the
// library's crash handling (restore callbacks, host filter) before the dump
// exists.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

class OutputLine {
public:
    explicit OutputLine(const char* event);
    ~OutputLine();
    OutputLine(const OutputLine&) = delete;
    OutputLine& operator=(const OutputLine&) = delete;

    OutputLine& text(const char* key, const char* value);
    // Null prints as the text "<null>"; the text is written as UTF-8.
    OutputLine& text(const char* key, const wchar_t* value);
    // A wide text field that may lack a terminator: at most count characters.
    OutputLine& text(const char* key, const wchar_t* value, size_t count);
    OutputLine& number(const char* key, uint64_t value);
    OutputLine& hex(const char* key, uint64_t value);

private:
    void beginField(const char* key);
    void appendRaw(const char* text, size_t count);
    void appendClean(const char* text, size_t count);

    // Small enough for a thread that has just overflowed its stack.
    char buffer_[1024];
    size_t length_;
};
