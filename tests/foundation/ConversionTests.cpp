/*
 * Checks the conversions between wide text and text in a named code page, in both directions. The
 * two helpers make the usual pair of calls, one without a destination to get the count and one to
 * fill a buffer of that size, and the tests compare the results with known text. Other tests pin
 * what is refused and with which exception: unknown names, short destinations and counts beyond
 * int. The last tests go through the string classes, which convert with the process's ANSI code
 * page, so one of them depends on the system's setting.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "velmor/lumo/AnsiString.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/exception/InvalidLocale.h"
#include "velmor/lumo/exception/OutOfRange.h"
#include "velmor/lumo/osdep/AnsiToWide.h"
#include "velmor/lumo/osdep/WideToAnsi.h"
#include "velmor/lumo/osdep/WinError.h"
#include "velmor/lumo/osdep/_GetCodePageID.h"

using namespace velmor::lumo;
using namespace velmor::lumo::osdep;
using velmor::lumo::exception::InvalidLocale;
using velmor::lumo::exception::OutOfRange;

namespace {

// The source goes in with its explicit size, so no terminating NUL is needed or counted and
// embedded NULs are kept. The count is in wide characters, not bytes.
std::wstring toWide(const char* codePage, const std::string& source) {
    uint32_t count = AnsiToWide(codePage, source.data(), static_cast<uint32_t>(source.size()));
    std::wstring result(count, L'\0');
    uint32_t written = AnsiToWide(codePage, source.data(), static_cast<uint32_t>(source.size()), &result[0], count);
    EXPECT_EQ(count, written);
    return result;
}

// Mirror of toWide, with the count in bytes. One character may need several: the four characters
// of the cp932 test come back as 7 bytes.
std::string toAnsi(const char* codePage, const std::wstring& source) {
    uint32_t count = WideToAnsi(codePage, source.data(), static_cast<uint32_t>(source.size()));
    std::string result(count, '\0');
    uint32_t written = WideToAnsi(codePage, source.data(), static_cast<uint32_t>(source.size()), &result[0], count);
    EXPECT_EQ(count, written);
    return result;
}

}  // namespace

TEST(CodePageNames, Table) {
    struct Case {
        const char* name;
        uint32_t id;
    };
    // Null and the empty name both give 0, which is CP_ACP, the system's ANSI code page.
    const Case known[] = {{"", 0}, {nullptr, 0}, {"US-ASCII", 20127}, {"cp932", 932}};
    for (const Case& c : known) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(c.id, _GetCodePageID(c.name));
    }
    // The match is exact. Another case, a blank before or after, a bare number and a prefix
    // without its number are all refused.
    const char* unknown[] = {"us-ascii", "CP932", "US-ASCII ", " cp932", "utf-8", "1252", "cp"};
    for (const char* name : unknown) {
        SCOPED_TRACE(name);
        EXPECT_THROW(_GetCodePageID(name), InvalidLocale);
    }
}

TEST(Conversions, UnknownCodePageNameThrows) {
    // The source is valid, so the exception can only come from the name.
    EXPECT_THROW(AnsiToWide("latin1", "a", 1), InvalidLocale);
    EXPECT_THROW(WideToAnsi("latin1", L"a", 1), InvalidLocale);
}

TEST(Conversions, EmptySourceMakesNoSystemCall) {
    // The system refuses a zero count, so a 0 without an exception shows that
    // it was not asked; the thread's last error stays as it was, too.
    ASSERT_EQ(0, ::MultiByteToWideChar(CP_ACP, 0, "x", 0, nullptr, 0));
    ASSERT_EQ(0, ::WideCharToMultiByte(CP_ACP, 0, L"x", 0, nullptr, 0, nullptr, nullptr));
    ::SetLastError(4711);
    EXPECT_EQ(0u, AnsiToWide("", "x", 0));
    // With an empty source, a null destination of size 0 is accepted; with text, size 0 throws, as
    // TooSmallDestinationThrowsWinError shows.
    EXPECT_EQ(0u, AnsiToWide("cp932", "x", 0, nullptr, 0));
    EXPECT_EQ(0u, WideToAnsi("", L"x", 0));
    EXPECT_EQ(0u, WideToAnsi("US-ASCII", L"x", 0, nullptr, 0));
    EXPECT_EQ(4711u, ::GetLastError());

    // The string constructors must take the same shortcut, so the last error is checked once more
    // after them.
    EXPECT_TRUE(String("").isEmpty());
    EXPECT_TRUE(AnsiString(L"").isEmpty());
    EXPECT_TRUE(AnsiString(String()).isEmpty());
    EXPECT_EQ(4711u, ::GetLastError());
}

TEST(Conversions, BestFitInUsAscii) {
    // ASCII has no e-acute. The system's best-fit mapping turns it into a plain e, where a strict
    // conversion would give the default character.
    EXPECT_EQ("cafe", toAnsi("US-ASCII", L"caf\u00e9"));
    EXPECT_EQ("plain", toAnsi("US-ASCII", L"plain"));
    EXPECT_EQ(L"plain", toWide("US-ASCII", "plain"));
}

TEST(Conversions, ShiftJisDecoding) {
    // "Nihon" in kanji, then hiragana "a", then ASCII.
    const std::string shiftJis("\x93\xfa\x96\x7b\x82\xa0"
                               "A",
                               7);
    // Three double-byte characters and one ASCII byte make 7 bytes and 4 wide characters. The
    // literal above is split before "A" because A is a hex digit and would otherwise extend the
    // \xa0 escape.
    EXPECT_EQ(std::wstring(L"\u65e5\u672c\u3042A"), toWide("cp932", shiftJis));
    EXPECT_EQ(shiftJis, toAnsi("cp932", L"\u65e5\u672c\u3042A"));
}

TEST(Conversions, EmbeddedNulsAreConverted) {
    // The explicit length 3 matters: built from the bare literal, the string would end at the NUL
    // with one character.
    EXPECT_EQ(std::wstring(L"a\0b", 3), toWide("", std::string("a\0b", 3)));
    EXPECT_EQ(std::string("a\0b", 3), toAnsi("", std::wstring(L"a\0b", 3)));
}

TEST(Conversions, TooSmallDestinationThrowsWinError) {
    wchar_t wide[2];
    try {
        AnsiToWide("", "abc", 3, wide, 2);
        FAIL() << "nothing thrown";
    } catch (const WinError& e) {
        // Three characters do not fit into two, and the system's own error code must reach the
        // caller through the exception.
        EXPECT_EQ(static_cast<uint32_t>(ERROR_INSUFFICIENT_BUFFER), e.GetOSErrorCode());
        EXPECT_NE(nullptr, e.file);
    }
    char narrow[2];
    EXPECT_THROW(WideToAnsi("", L"abc", 3, narrow, 2), WinError);
    // A zero-sized destination would turn the call into a count query.
    EXPECT_THROW(AnsiToWide("", "abc", 3, wide, 0), WinError);
    EXPECT_THROW(WideToAnsi("", L"abc", 3, narrow, 0), WinError);
}

TEST(Conversions, CountsBeyondIntAreRefusedBeforeTheCall) {
    // 0x80000000 is one more than INT_MAX, the largest count the system call can take. The source
    // has just one character, so the check has to come before anything is read.
    EXPECT_THROW(AnsiToWide("", "a", 0x80000000u), OutOfRange);
    EXPECT_THROW(WideToAnsi("", L"a", 0x80000000u), OutOfRange);
}

TEST(Conversions, StringsConvertThroughTheAnsiCodePage) {
    String wide("ascii text");
    EXPECT_STREQ(L"ascii text", wide.text());
    // The converted string gets exactly the room it needs: 10 characters, with the terminating NUL
    // not counted in the capacity.
    EXPECT_EQ(10u, wide.capacity());
    AnsiString narrow(String(L"back"));
    EXPECT_STREQ("back", narrow.text());
    EXPECT_EQ(4u, narrow.capacity());
}

TEST(Conversions, WesternAnsiCodePageRoundTrip) {
    // The expected bytes below hold for code page 1252, so on other systems the test is skipped
    // and does not fail.
    if (::GetACP() != 1252) {
        GTEST_SKIP() << "the process's ANSI code page is not 1252";
    }
    String wide("caf\xe9");
    EXPECT_STREQ(L"caf\u00e9", wide.text());
    AnsiString narrow(wide);
    EXPECT_STREQ("caf\xe9", narrow.text());
    // Characters the code page lacks are replaced, not refused.
    AnsiString replaced(L"\u65e5");
    EXPECT_EQ(1u, replaced.length());
}
