/*
 * Writes dumps of the running test process and runs the dump tool as a child, for tests that
 * compare the two. To get a dump with an exception, a temporary handler copies a raised test
 * exception into a global, the thread goes on, and MiniDumpWriteDump is then given the copies. The
 * tool's output comes back as text with plain line feeds, and a small recursive parser turns its
 * JSON into a tree of JsonValue. Failures of the helpers are thrown as std::runtime_error. Because
 * the captured exception is one shared global, dumps with an exception must not be written from
 * two threads at once.
 */
#include "DumpTestSupport.h"

#include <dbghelp.h>

#include <cstring>
#include <stdexcept>

#include "include/zefrInterface.h"
#include "tests/support/ChildProcess.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace minidumptest {

// One value with distinct bytes, a zero, and one near the top of the 64-bit range, so that
// swapped, dropped or shortened parameters show up.
const uint64_t TestExceptionParameters[3] = {0x1122334455667788ull, 0, 0xFFFFFFFFFFFFFFF0ull};

namespace {

using velmor::lumo::osdep::UniqueHandle;

// Keeps the handler registered for one scope, also when an exception leaves it. Copying is
// disabled because two owners would remove the same registration twice.
class VectoredHandler {
public:
    // The 1 puts the handler at the front of the list, so it sees the test exception before
    // handlers registered earlier.
    explicit VectoredHandler(PVECTORED_EXCEPTION_HANDLER handler) : cookie_(AddVectoredExceptionHandler(1, handler)) {}
    ~VectoredHandler() {
        if (cookie_) RemoveVectoredExceptionHandler(cookie_);
    }
    VectoredHandler(const VectoredHandler&) = delete;
    VectoredHandler& operator=(const VectoredHandler&) = delete;
    explicit operator bool() const { return cookie_ != nullptr; }

private:
    void* cookie_;
};

// Copies of the caught exception; the dump is written after the handler has
// let the raising thread go on, from these copies.
struct alignas(16) CapturedException {
    CONTEXT context;
    EXCEPTION_RECORD record;
    bool seen;
};
// Global because a vectored handler receives only the exception pointers and has no parameter for
// a caller's own data.
CapturedException capturedException;

// Called for exceptions of any thread in the process while registered, so other codes, C++
// exceptions among them, are passed on. For the test code, continuing execution makes
// RaiseException return to its caller as if nothing had happened.
LONG CALLBACK captureTestException(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != TestExceptionCode) return EXCEPTION_CONTINUE_SEARCH;
    // The records are copied by value because the system's pointers are good only while the
    // handler runs, and the dump is written later.
    capturedException.context = *pointers->ContextRecord;
    capturedException.record = *pointers->ExceptionRecord;
    capturedException.seen = true;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Call it straight after the failing function, before another Windows call can replace the last
// error.
std::runtime_error windowsError(const char* what) {
    return std::runtime_error(std::string(what) + " failed with error " + std::to_string(GetLastError()));
}

}  // namespace

SelfDumpResult writeSelfDump(const std::wstring& path, const SelfDumpRequest& request) {
    SelfDumpResult result;
    // Its address lies on this thread's stack, and the result passes it on so that a test can look
    // for it in the dumped stack memory. Being volatile keeps it a real variable.
    volatile uint32_t onTheStack = 0;
    result.stackAddress = reinterpret_cast<uintptr_t>(&onTheStack);
    result.dumpingThreadId = GetCurrentThreadId();

    EXCEPTION_POINTERS pointers{};
    MINIDUMP_EXCEPTION_INFORMATION exceptionInformation{};
    // The handler lives only inside this block and is gone before the dump is written. The
    // pointers filled in here refer to the global copies, so they stay good afterwards.
    if (request.withException) {
        VectoredHandler handler(captureTestException);
        if (!handler) throw windowsError("AddVectoredExceptionHandler");
        // The global keeps its contents between calls; without the reset, an earlier dump's
        // exception could pass for this one.
        capturedException.seen = false;
        ULONG_PTR arguments[3];
        for (int i = 0; i < 3; ++i) arguments[i] = static_cast<ULONG_PTR>(TestExceptionParameters[i]);
        RaiseException(TestExceptionCode, 0, 3, arguments);
        if (!capturedException.seen) throw std::runtime_error("the test exception was not caught");
        pointers.ExceptionRecord = &capturedException.record;
        pointers.ContextRecord = &capturedException.context;
        result.exceptionAddress = reinterpret_cast<uintptr_t>(capturedException.record.ExceptionAddress);
        exceptionInformation.ThreadId = GetCurrentThreadId();
        exceptionInformation.ExceptionPointers = &pointers;
        // FALSE because the pointers belong to the process that calls MiniDumpWriteDump, which
        // here dumps itself.
        exceptionInformation.ClientPointers = FALSE;
    }

    // Three 32-bit words, 12 bytes in all: the validity value, the writing thread and the
    // requesting thread.
    uint32_t threadIds[3] = {3, GetCurrentThreadId(), TestRequestingThreadId};
    // Zeroed first, so the unused ends of the fixed-size text fields are zero in the dump.
    ZEFR_ASSERTION_INFORMATION assertion{};
    wcscpy(assertion.expression, L"count <= limit");
    wcscpy(assertion.function, L"Queue::push");
    wcscpy(assertion.file, L"C:\\src\\queue\\Queue.cpp");
    assertion.line = 77;
    assertion.type = ZEFR_ASSERTION_INVALID_PARAMETER;

    // The entries only point at threadIds and assertion, so both must live until the dump is
    // written. Requested streams are packed from the front: with the assertion alone, it takes
    // slot 0 and the count is 1.
    MINIDUMP_USER_STREAM streams[2];
    ULONG streamCount = 0;
    if (request.withThreadIds) streams[streamCount++] = {ZEFR_STREAM_THREAD_AND_EXCEPTION, sizeof threadIds, threadIds};
    if (request.withAssertion)
        streams[streamCount++] = {ZEFR_STREAM_ASSERTION_INFORMATION, sizeof assertion, &assertion};
    MINIDUMP_USER_STREAM_INFORMATION userStreams{streamCount, streams};

    // CREATE_NEW makes the call fail if the file already exists, so no earlier dump is
    // overwritten. The file is not shared while open, and the handle is closed on return, before
    // the caller reads it.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw windowsError("CreateFileW");
    if (!MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file.get(), MiniDumpNormal,
                           request.withException ? &exceptionInformation : nullptr,
                           streamCount ? &userStreams : nullptr, nullptr))
        throw windowsError("MiniDumpWriteDump");
    return result;
}

// ---- JSON ----

namespace {

// Reads the text once from left to right, with at_ as the only state. It keeps a reference to the
// text, which must outlive the parser; parseJson meets this by parsing within one expression.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : text_(text) {}

    JsonValue document() {
        JsonValue value = parseValue();
        skipSpace();
        // Refuses leftovers, so two values in a row or a stray log line after the report are
        // noticed.
        if (at_ != text_.size()) fail("text after the value");
        return value;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("bad JSON at offset ") + std::to_string(at_) + ": " + what);
    }

    void skipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }

    // Skips white space even when the character does not match, which does no harm between JSON
    // tokens.
    bool take(char c) {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c)) fail("unexpected character");
    }

    bool takeWord(const char* word) {
        size_t length = std::strlen(word);
        if (text_.compare(at_, length, word) == 0) {
            at_ += length;
            return true;
        }
        return false;
    }

    // Picks the kind from the first character and calls itself for nested values. A trailing comma
    // is refused: after the comma in [1,] a value must follow, and the bracket is not one.
    JsonValue parseValue() {
        skipSpace();
        if (at_ >= text_.size()) fail("missing value");
        JsonValue value;
        char c = text_[at_];
        if (c == '{') {
            ++at_;
            value.kind = JsonValue::Kind::Object;
            if (take('}')) return value;
            do {
                skipSpace();
                std::string key = parseString();
                expect(':');
                // Members are kept in the order of the text, duplicates included; a lookup returns
                // the first.
                value.members.emplace_back(key, parseValue());
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++at_;
            value.kind = JsonValue::Kind::Array;
            if (take(']')) return value;
            do {
                value.items.push_back(parseValue());
            } while (take(','));
            expect(']');
        } else if (c == '"') {
            value.kind = JsonValue::Kind::String;
            value.text = parseString();
        } else if (takeWord("true")) {
            value.kind = JsonValue::Kind::Bool;
            value.boolean = true;
        } else if (takeWord("false")) {
            value.kind = JsonValue::Kind::Bool;
        } else if (takeWord("null")) {
            value.kind = JsonValue::Kind::Null;
        } else {
            size_t start = at_;
            if (text_[at_] == '-') ++at_;
            while (at_ < text_.size() &&
                   (isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '.' || text_[at_] == 'e' ||
                    text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-'))
                ++at_;
            if (at_ == start) fail("unexpected character");
            value.kind = JsonValue::Kind::Number;
            // Stored as a double, so whole numbers are exact only up to 2^53.
            value.number = std::stod(text_.substr(start, at_ - start));
        }
        return value;
    }

    unsigned hexUnit() {
        if (at_ + 4 > text_.size()) fail("short \\u escape");
        unsigned unit = static_cast<unsigned>(std::stoul(text_.substr(at_, 4), nullptr, 16));
        at_ += 4;
        return unit;
    }

    // Encodes one code point in one to four bytes. U+00E9 takes two: 0xC0 | 3 = 0xC3 and 0x80 |
    // 0x29 = 0xA9.
    void appendUtf8(std::string& out, unsigned c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }

    std::string parseString() {
        if (at_ >= text_.size() || text_[at_] != '"') fail("expected a string");
        ++at_;
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) fail("unterminated string");
            // Unsigned, so UTF-8 bytes from 0x80 up are copied through and not taken for control
            // characters, as negative chars would be.
            unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return out;
            if (c < 0x20) fail("control character in a string");
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            if (at_ >= text_.size()) fail("unterminated escape");
            char e = text_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned unit = hexUnit();
                if (unit >= 0xD800 && unit < 0xDC00 && takeWord("\\u")) {
                    unsigned low = hexUnit();
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, unit);
                break;
            }
            default: fail("bad escape");
            }
        }
    }

    const std::string& text_;
    size_t at_ = 0;
};

}  // namespace

// Throws for an unknown key, also on a value that is not an object, so a misspelt or missing
// member stops the test and is named. Use has to ask without throwing.
const JsonValue& JsonValue::operator[](const std::string& key) const {
    for (const auto& member : members)
        if (member.first == key) return member.second;
    throw std::runtime_error("JSON object has no member " + key);
}

const JsonValue& JsonValue::operator[](size_t index) const {
    if (index >= items.size()) throw std::runtime_error("JSON array index out of range");
    return items[index];
}

bool JsonValue::has(const std::string& key) const {
    for (const auto& member : members)
        if (member.first == key) return true;
    return false;
}

JsonValue parseJson(const std::string& text) { return JsonParser(text).document(); }

namespace {

// Drops a carriage return only before a line feed: "a\r\nb" becomes "a\nb". A lone one stays, so
// the tests' search for raw control characters can still find it.
std::string withUnixLineEnds(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
    return out;
}

}  // namespace

// The arguments go in as raw command-line text, and the tool is looked for beside the test
// program. An exit code other than 0 is a normal result for the caller to check; only a failed
// start or more than 30 seconds throws.
ToolResult runDumpInfo(const std::wstring& arguments) {
    zefr_test::ChildResult run =
        zefr_test::runChildWithArgumentText(zefr_test::programBesideThisOne(L"zefr-dumpinfo.exe"), arguments, 30000);
    if (!run.started || run.timedOut)
        throw std::runtime_error("zefr-dumpinfo.exe did not end within 30 s: " + run.describe());
    ToolResult result;
    result.exitCode = run.exitCode;
    result.out = withUnixLineEnds(run.output);
    result.err = withUnixLineEnds(run.errors);
    return result;
}

}  // namespace minidumptest
