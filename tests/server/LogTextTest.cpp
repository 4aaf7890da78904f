// The texts of the server's quoted log fields: whatever a client sends, the
// field ends at its own closing quote and gives the text back.
#include <gtest/gtest.h>

#include <string>

#include "server/ServerLog.h"

using ZEFR::server::logText;

namespace {

// What a reader does: the field's value up to the first quote after key=",
// with every %XX replaced by its byte.
std::string readField(const std::string& line, const std::string& key) {
    const size_t start = line.find(key + "=\"");
    if (start == std::string::npos) return "(no field)";
    // The 2 skips the equals sign and the opening quote, so from is the first character of the
    // value, or the closing quote itself when the value is empty.
    const size_t from = start + key.size() + 2;
    const size_t end = line.find('"', from);
    if (end == std::string::npos) return "(unterminated)";
    std::string value;
    for (size_t i = from; i < end; ++i) {
        // A percent sign counts as an escape only if both digits lie before the closing quote; one
        // nearer the end is copied as it stands. Decoding is a single pass: %2522 gives a percent
        // sign from %25, then the plain characters 22, so the result is %22 and not a quote.
        if (line[i] == '%' && i + 2 < end) {
            value += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            value += line[i];
        }
    }
    return value;
}

// The same for a reader that takes \" as a quote inside the value: where it
// thinks the field ends.
size_t endForBackslashReader(const std::string& line, size_t from) {
    for (size_t i = from; i < line.size(); ++i) {
        // Skips the character after a backslash, whatever it is. A value ending in a bare
        // backslash would therefore hide its closing quote, and the returned position would lie
        // beyond the field or be npos.
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            continue;
        }
        if (line[i] == '"') return i;
    }
    return std::string::npos;
}

// logged and readBack are separate because some replacements are not reversible: a control
// character reads back as a question mark, an unpaired surrogate as U+FFFD.
struct WideCase {
    const char* name;
    std::wstring text;
    std::string logged;
    std::string readBack;  // what a reader gets back
};

TEST(ServerLog, QuotedFieldsOfWideTextsCannotBeEndedEarly) {
    const WideCase cases[] = {
        {"a path stays as it is", L"C:\\dumps\\app\\1.dmp", "C:\\dumps\\app\\1.dmp", "C:\\dumps\\app\\1.dmp"},
        {"a quote", L"x\" forged=\"1", "x%22 forged=%221", "x\" forged=\"1"},
        {"a percent sign", L"100% sure", "100%25 sure", "100% sure"},
        {"a text that looks escaped", L"%22", "%2522", "%22"},
        {"a trailing backslash", L"C:\\dumps\\", "C:\\dumps%5C", "C:\\dumps\\"},
        {"two trailing backslashes", L"a\\\\", "a%5C%5C", "a\\\\"},
        {"only a backslash", L"\\", "%5C", "\\"},
        {"a backslash before a quote", L"a\\\"b", "a\\%22b", "a\\\"b"},
        {"a backslash, a quote and a backslash", L"\\\"\\", "\\%22%5C", "\\\"\\"},
        {"control characters", L"tab\there\nthere\x7f", "tab?here?there?", "tab?here?there?"},
        {"accents in UTF-8", L"caf\u00e9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"a surrogate pair", L"\U0001F600", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"an unpaired surrogate", std::wstring(1, wchar_t(0xD800)), "\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"empty", L"", "", ""},
    };
    for (const WideCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logged = logText(c.text);
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(logged.find('"'), std::string::npos) << logged;
        // A last backslash must be escaped, since it would stand right before the closing quote.
        // Backslashes further inside may stay, which keeps paths readable.
        EXPECT_TRUE(logged.empty() || logged.back() != '\\') << logged;
        // The second field shows whether the first one ended where it should.
        const std::string line = "registered pid=1 application=\"" + logged + "\" dump-directory=\"D:\\d\"";
        EXPECT_EQ(readField(line, "application"), c.readBack) << line;
        EXPECT_EQ(readField(line, "dump-directory"), "D:\\d") << line;
        // 13 is the length of the key, its equals sign and the opening quote, so from +
        // logged.size() is the index of the closing quote.
        const size_t from = line.find("application=\"") + 13;
        EXPECT_EQ(endForBackslashReader(line, from), from + logged.size()) << line;
    }
}

TEST(ServerLog, WideTextsStopAtTheirLengthAndAtANul) {
    // The array has six elements with its terminator, and all six are passed as the length, so
    // only the inner NUL can stop the text before the c and the quote.
    const wchar_t withNul[] = L"ab\0c\"";
    EXPECT_EQ(logText(withNul, sizeof(withNul) / sizeof(wchar_t)), "ab");
    EXPECT_EQ(logText(L"abc\"def", 4), "abc%22");
    // The backslash is inside the source text but last within the length, so it is escaped as a
    // trailing one.
    EXPECT_EQ(logText(L"abc\\def", 4), "abc%5C");
    // A surrogate pair cut by the length is one unpaired surrogate.
    EXPECT_EQ(logText(L"a\U0001F600", 2), "a\xef\xbf\xbd");
}

// There is no readBack here; the test checks that the field ends in the right place, not that its
// text can be recovered.
struct NarrowCase {
    const char* name;
    std::string text;
    std::string logged;
};

TEST(ServerLog, QuotedFieldsOfNarrowTextsCannotBeEndedEarly) {
    // Unlike in wide texts, a NUL does not end the text but becomes a question mark, and bytes
    // above 0x7F are written as %XX.
    const NarrowCase cases[] = {
        {"a command", "dump 1234", "dump 1234"},  {"a quote", "status\" forged=\"1", "status%22 forged=%221"},
        {"a percent sign", "50%", "50%25"},       {"a trailing backslash", "stop\\", "stop%5C"},
        {"a backslash inside", "a\\b", "a\\b"},   {"an escape sequence", "\x1b[31mred", "?[31mred"},
        {"a NUL", std::string("a\0b", 3), "a?b"}, {"bytes of an unknown code page", "caf\xc3\xa9\xff", "caf%C3%A9%FF"},
    };
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logged = logText(c.text);
        EXPECT_EQ(logged, c.logged);
        const std::string line = "control pid=1 command=\"" + logged + "\" next=\"x\"";
        EXPECT_EQ(readField(line, "next"), "x") << line;
        // 9 is the length of the key with its equals sign and opening quote.
        const size_t from = line.find("command=\"") + 9;
        EXPECT_EQ(endForBackslashReader(line, from), from + logged.size()) << line;
    }
    EXPECT_EQ(logText(std::string("abcdef"), 3), "abc");
}

}  // namespace
