// The server's log: one line per event on the standard error stream,
// "zefrCrashServer: <event> key=value ...". With --quiet only refusals and
// failures are written.
#pragma once

#include <cstdarg>
#include <string>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class ServerLog {
public:
    explicit ServerLog(bool quiet) : quiet_(quiet) {}

    // An ordinary event (registration, message, dump).
    void event(const char* format, ...);
    // A refusal or a failure; written even when quiet.
    void problem(const char* format, ...);

private:
    void write(const char* format, va_list arguments);

    bool quiet_;
    velmor::lumo::osdep::CriticalSection lock_;
};

// UTF-8 form of a wide text for the log, with control characters shown as '?'.
std::string logText(const wchar_t* text, size_t maximumLength = 4096);
inline std::string logText(const std::wstring& text) { return logText(text.c_str(), text.size()); }

// Lower-case hexadecimal digits of a byte block.
std::string hexText(const void* bytes, size_t size);

}  // namespace ZEFR::server
