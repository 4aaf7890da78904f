#include "server/ServerLog.h"

#include <windows.h>

#include <cstdio>

namespace ZEFR::server {

namespace {

// How much text may wait for each stream: thousands of log lines, or the
// answer to a long list.
constexpr size_t QueueBytes = 512 * 1024;

void appendEscaped(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

void appendLogCharacter(std::string& out, char c) {
    if (c == '"' || c == '%')
        appendEscaped(out, static_cast<unsigned char>(c));
    else
        out += c;
}

// A backslash right before the closing quote would escape it for a reader
// that takes \" as a quote inside the text.
void escapeTrailingBackslashes(std::string& text) {
    size_t backslashes = 0;
    while (backslashes < text.size() && text[text.size() - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes == 0) return;
    text.resize(text.size() - backslashes);
    for (size_t i = 0; i < backslashes; ++i) appendEscaped(text, '\\');
}

}  // namespace

ServerLog::ServerLog(bool quiet, std::shared_ptr<OutputSink> logFile)
    : quiet_(quiet),
      errors_(GetStdHandle(STD_ERROR_HANDLE), QueueBytes, "log-dropped", "\n"),
      output_(GetStdHandle(STD_OUTPUT_HANDLE), QueueBytes, "output-dropped", "\r\n"),
      file_(std::move(logFile), QueueBytes, "log-dropped", "\r\n") {}

ServerLog::~ServerLog() { finish(FinishMilliseconds); }

void ServerLog::event(const char* format, ...) {
    if (quiet_) return;
    va_list arguments;
    va_start(arguments, format);
    write(format, arguments);
    va_end(arguments);
}

void ServerLog::problem(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write(format, arguments);
    va_end(arguments);
}

void ServerLog::write(const char* format, va_list arguments) {
    char line[2048];
    int prefix = snprintf(line, sizeof(line), "zefrCrashServer: ");
    // The size leaves room for the line feed added below. vsnprintf returns the length the whole
    // text would have had, so a long line gives a total past the buffer; the cap at 2046 brings it
    // back to the characters really stored.
    int length = vsnprintf(line + prefix, sizeof(line) - prefix - 1, format, arguments);
    if (length < 0) return;
    size_t total = static_cast<size_t>(prefix) + static_cast<size_t>(length);
    if (total > sizeof(line) - 2) total = sizeof(line) - 2;
    // Pushed before the line feed is stored, because the file gets CR LF and standard error a bare
    // LF.
    file_.push(std::string(line, total) + "\r\n");
    line[total++] = '\n';
    errors_.push(std::string(line, total));
}

void ServerLog::answer(const std::string& text) {
    std::string lines;
    lines.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') lines += '\r';
        lines += c;
    }
    output_.push(std::move(lines));
}

void ServerLog::finish(DWORD boundMilliseconds) {
    const ULONGLONG deadline = GetTickCount64() + boundMilliseconds;
    output_.end();
    errors_.end();
    file_.end();
    // The waits share one deadline: if the first takes 3000 of 5000 ms, the others have 2000 left
    // together. Past the deadline this gives 0, where a plain subtraction would wrap around.
    auto left = [deadline] {
        const ULONGLONG now = GetTickCount64();
        return now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    };
    output_.waitForEnd(left());
    errors_.waitForEnd(left());
    file_.waitForEnd(left());
}

std::string logText(const wchar_t* text, size_t maximumLength) {
    std::string result;
    for (size_t i = 0; i < maximumLength && text[i] != L'\0'; ++i) {
        unsigned int c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < maximumLength && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<unsigned int>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x20 || c == 0x7F) {
            result += '?';
        } else if (c < 0x80) {
            appendLogCharacter(result, static_cast<char>(c));
        } else if (c < 0x800) {
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (c >> 18));
            result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    escapeTrailingBackslashes(result);
    return result;
}

std::string logText(const std::string& text, size_t maximumLength) {
    std::string result;
    for (size_t i = 0; i < text.size() && i < maximumLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            result += '?';
        else if (c >= 0x80)
            appendEscaped(result, c);  // no guess at the sender's code page
        else
            appendLogCharacter(result, static_cast<char>(c));
    }
    escapeTrailingBackslashes(result);
    return result;
}

std::string hexText(const void* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char* data = static_cast<const unsigned char*>(bytes);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

}  // namespace ZEFR::server
