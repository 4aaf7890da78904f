// The server's log: one line per event on the standard error stream,
// "zefrCrashServer: <event> key=value ...". A value that holds a path or a
// client's text is quoted, key="...", and written with logText() (below), so
// that no client can end its field early or forge another. With --quiet only
// refusals and failures are written. The answers to commands go to standard output
// through it too. Neither stream is written by the caller: each has a queue
// and a writer thread of its own (see OutputQueue.h), so that logging never
// waits on a stream that nobody reads.
//
// Threads: event(), problem() and answer() from any thread (the server's
// main thread, the uploader's threads); finish() and the destructor from the
// thread that made it.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <memory>
#include <string>

#include "server/OutputQueue.h"

namespace ZEFR::server {

class ServerLog {
public:
    // With a log file, every line goes to it as well as to standard error.
    explicit ServerLog(bool quiet, std::shared_ptr<OutputSink> logFile = nullptr);
    ~ServerLog();
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    // An ordinary event (registration, message, dump).
    void event(const char* format, ...);
    // A refusal or a failure; written even when quiet.
    void problem(const char* format, ...);
    // A command's answer on standard output: whole lines, each ending in
    // '\n', written as a console program's text output (CR LF).
    void answer(const std::string& text);

    // Writes what waits on both streams, for at most that long: a stream
    // that nobody reads must not keep the server from ending. The destructor
    // does the same with the default bound.
    static constexpr DWORD FinishMilliseconds = 5000;
    void finish(DWORD boundMilliseconds = FinishMilliseconds);

private:
    void write(const char* format, va_list arguments);

    const bool quiet_;
    OutputQueue errors_, output_, file_;
};

// A text for a quoted field of a log line or an answer, key="...". Whatever
// the text, the field ends at its closing quote, and a reader gets the text
// back by replacing each %XX with the byte XX (hexadecimal):
// - '"' is written %22 and '%' %25, so the text never holds a raw quote;
// - backslashes at the end are written %5C each, so that none stands right
//   before the closing quote (a reader may take \" as a quote inside);
// - every other backslash stays, so paths read as they are written
//   (path="C:\dumps\app\1.dmp"), as do spaces, '=' and the rest of ASCII;
// - control characters are shown as '?' and cannot be got back.
// The wide form writes UTF-8 (an unpaired surrogate as U+FFFD); the narrow
// form takes bytes of an unknown code page and writes those above 0x7F as
// %XX. Both stop at maximumLength characters (and the wide one at a NUL).
std::string logText(const wchar_t* text, size_t maximumLength = 4096);
inline std::string logText(const std::wstring& text) { return logText(text.c_str(), text.size()); }
std::string logText(const std::string& text, size_t maximumLength = 4096);

// Lower-case hexadecimal digits of a byte block.
std::string hexText(const void* bytes, size_t size);

}  // namespace ZEFR::server
