/*
 * Checks how strings are ordered and tested for equality. Both ignore case, but compare works on
 * the whole stored length, including embedded NULs, while equals takes a plain pointer and so ends
 * at the first NUL. The tables run every pair through the same checks, and the sorting test shows
 * the order at work through operator<.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "velmor/lumo/String.h"
#include "velmor/lumo/StringList.h"

using velmor::lumo::String;
using velmor::lumo::StringList;

namespace {

// Reduces a result to -1, 0 or 1, because the table fixes the direction of a comparison and not
// its size.
int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

struct CompareCase {
    const char* name;
    String a;
    String b;
    // The sign of a.compare(b); the swapped comparison must give the opposite.
    int expectedSign;
};

}  // namespace

TEST(StringCompare, Table) {
    // Texts with embedded NULs are built with an explicit length that leaves out the literal's own
    // terminator. In "NUL against a letter" the runs "a" and the first NULs are equal, then NUL
    // meets x and decides.
    const CompareCase cases[] = {
        {"case is ignored", String(L"abc"), String(L"ABC"), 0},
        {"a before B", String(L"a"), String(L"B"), -1},
        {"B after a", String(L"B"), String(L"a"), 1},
        {"empty first", String(), String(L"a"), -1},
        {"empty last", String(L"a"), String(), 1},
        {"both empty", String(), String(), 0},
        {"prefix first", String(L"abc"), String(L"abcd"), -1},
        {"locale order", String(L"apple"), String(L"Banana"), -1},
        // Embedded NULs: the runs between them compare by locale, the NULs by code.
        {"same runs around a NUL", String(L"ab\0cd", 5), String(L"AB\0CD", 5), 0},
        {"run after the NUL decides", String(L"a\0b", 3), String(L"a\0c", 3), -1},
        {"run before the NUL decides", String(L"abc\0", 4), String(L"abd\0", 4), -1},
        {"NUL against a letter", String(L"a\0\0b", 4), String(L"a\0x", 3), -1},
        {"letter against a NUL", String(L"a\0x", 3), String(L"a\0\0b", 4), 1},
        {"NUL below any character", String(L"a\0", 2), String(L"ab", 2), -1},
        {"more NULs at the end", String(L"ab\0\0", 4), String(L"ab\0", 3), 1},
        {"fewer NULs at the end", String(L"ab\0", 3), String(L"AB\0\0", 4), -1},
        {"leading NULs", String(L"\0a", 2), String(L"\0B", 2), -1},
        {"NULs alone", String(L"\0\0", 2), String(L"\0\0", 2), 0},
        {"equal NULs at the end", String(L"ab\0", 3), String(L"AB\0", 3), 0},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expectedSign, sign(c.a.compare(c.b)));
        // Sorting needs this symmetry: swapping the operands must flip the sign, and equal must
        // stay equal.
        EXPECT_EQ(c.expectedSign, -sign(c.b.compare(c.a)));
        EXPECT_EQ(c.expectedSign < 0, c.a < c.b);
    }
}

TEST(StringCompare, NulDifferenceIsTheCodeDifference) {
    // The strings first differ at index 2, NUL against x, so the result is 0 - 120 = -120 and not
    // merely a negative number.
    EXPECT_EQ(-static_cast<int>(L'x'), String(L"a\0\0", 3).compare(String(L"a\0x", 3)));
}

TEST(StringCompare, SortsAListCaseBlind) {
    StringList list;
    for (const wchar_t* text : {L"delta", L"Alpha", L"charlie", L"", L"Bravo"}) {
        list.append(String(text));
    }
    // std::sort does not keep the order of equal elements, so the list has no two texts that
    // differ just in case.
    std::sort(list.begin(), list.end());
    const wchar_t* expected[] = {L"", L"Alpha", L"Bravo", L"charlie", L"delta"};
    ASSERT_EQ(5u, list.size());
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(expected[i], list[i].text());
    }
}

TEST(StringEquals, Table) {
    struct Case {
        const char* name;
        String s;
        const wchar_t* other;
        bool expected;
    };
    const Case cases[] = {
        {"same", String(L"abc"), L"abc", true},
        {"case", String(L"ABC"), L"abc", true},
        {"different", String(L"abc"), L"abd", false},
        {"longer", String(L"abc"), L"abcd", false},
        {"null is empty", String(), nullptr, true},
        {"null against text", String(L"a"), nullptr, false},
        {"up to the first NUL", String(L"ab\0cd", 5), L"AB", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the last row s holds five characters, but the comparison stops at its NUL and sees
        // "ab" against "AB".
        EXPECT_EQ(c.expected, c.s.equals(c.other));
    }
}
