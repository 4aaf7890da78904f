/*
 * Pins down the observable contract of the counted string classes, wide String and narrow
 * AnsiString: contents, length, capacity and terminating NUL after construction, append, assign,
 * substring, find and join. Characters are read through contents(), which goes by length so that
 * embedded NULs count, while expectTerminated() looks at the element just past them. Capacities
 * are compared as exact numbers because the rules for growing and shrinking are part of what is
 * tested. Block addresses are compared to tell an edit in place from a move to new memory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <utility>

#include "velmor/lumo/AnsiString.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/exception/OutOfRange.h"
#include "velmor/lumo/exception/OutOfRange2.h"

using velmor::lumo::AnsiString;
using velmor::lumo::String;
using velmor::lumo::exception::OutOfRange;
using velmor::lumo::exception::OutOfRange2;

namespace {

// Built from pointer and length, so text behind an embedded NUL takes part in comparisons: L"a\0b"
// with length 3 gives three characters, where a read up to the first NUL would give one.
std::wstring contents(const String& s) { return std::wstring(s.text(), s.length()); }
std::string contents(const AnsiString& s) { return std::string(s.text(), s.length()); }

// The counted text is always followed by a NUL.
void expectTerminated(const String& s) { EXPECT_EQ(L'\0', s.text()[s.length()]); }
void expectTerminated(const AnsiString& s) { EXPECT_EQ('\0', s.text()[s.length()]); }

}  // namespace

TEST(StringConstruction, DefaultIsEmptyAndTerminated) {
    String s;
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(0u, s.length());
    EXPECT_EQ(0u, s.capacity());
    // Capacity 0 must not mean a null text(): a caller may read the terminator without a check.
    // This is an ASSERT because the next line dereferences the pointer.
    ASSERT_NE(nullptr, s.text());
    EXPECT_EQ(L'\0', s.text()[0]);
    EXPECT_EQ(s.text(), s.endPointer());
    AnsiString a;
    EXPECT_EQ(0u, a.capacity());
    EXPECT_STREQ("", a.text());
}

TEST(StringConstruction, NullSourcesGiveEmptyStrings) {
    // The casts choose between the wide and the narrow pointer overloads, which a bare nullptr
    // would fit equally well.
    EXPECT_TRUE(String(static_cast<const wchar_t*>(nullptr)).isEmpty());
    EXPECT_TRUE(String(static_cast<const char*>(nullptr)).isEmpty());
    EXPECT_TRUE(AnsiString(static_cast<const char*>(nullptr)).isEmpty());
    EXPECT_TRUE(AnsiString(static_cast<const wchar_t*>(nullptr)).isEmpty());
}

TEST(StringConstruction, EveryConstructorGivesCapacityEqualToLength) {
    const wchar_t text[] = L"hello";
    struct Case {
        const char* name;
        String made;
        std::wstring expected;
    };
    // Construction must leave no spare room, and a join of two strings counts as construction: 2 +
    // 3 characters give capacity 5. The row with embedded NULs gives its expected text with a
    // count as well, since a std::wstring made from the literal alone would stop after L"a".
    Case cases[] = {
        {"text", String(L"hello"), L"hello"},
        {"pointer and count", String(text, 3), L"hel"},
        {"counted with NULs", String(L"a\0b", 3), std::wstring(L"a\0b", 3)},
        {"range", String(text + 1, text + 4), L"ell"},
        {"repeated", String(4, L'z'), L"zzzz"},
        {"ansi", String("abc"), L"abc"},
        {"copy", String(String(L"copy")), L"copy"},
        {"join", String(L"ab") + String(L"cde"), L"abcde"},
        {"text join", L"ab" + String(L"c"), L"abc"},
        {"empty count", String(text, 0), L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, contents(c.made));
        EXPECT_EQ(c.made.length(), c.made.capacity());
        expectTerminated(c.made);
    }
}

TEST(StringConstruction, AnsiStringConstructors) {
    AnsiString fromText("abc");
    // The literal holds four characters before its own terminator. The count of 3 cuts off the c
    // and keeps the NUL inside, giving a, NUL, b.
    AnsiString counted("a\0bc", 3);
    AnsiString fromWide(L"wide");
    AnsiString fromString{String(L"str")};
    EXPECT_EQ("abc", contents(fromText));
    EXPECT_EQ(std::string("a\0b", 3), contents(counted));
    EXPECT_EQ("wide", contents(fromWide));
    EXPECT_EQ("str", contents(fromString));
    for (const AnsiString* s : {&fromText, &counted, &fromWide, &fromString}) {
        EXPECT_EQ(s->length(), s->capacity());
        expectTerminated(*s);
    }
}

TEST(StringConstruction, CopyIsDeep) {
    String original(L"abc");
    String copy(original);
    EXPECT_NE(original.text(), copy.text());
    // Different addresses alone do not prove independence, so one copy is written to and both are
    // read back.
    copy[0] = L'x';
    EXPECT_EQ(L"abc", contents(original));
    EXPECT_EQ(L"xbc", contents(copy));
}

// A move hands over the block itself, shown by the equal addresses, and leaves the source empty
// but still terminated. The moved-from string is then appended to and assigned to, after move
// construction as well as after move assignment, because it has to stay fully usable and not
// merely destructible.
TEST(StringConstruction, MoveLeavesAUsableEmptyString) {
    String source(L"moved");
    // Taken before the move; afterwards source.text() points at an empty text elsewhere.
    const wchar_t* block = source.text();
    String target(std::move(source));
    EXPECT_EQ(block, target.text());
    EXPECT_EQ(L"moved", contents(target));
    EXPECT_TRUE(source.isEmpty());
    EXPECT_STREQ(L"", source.text());
    source.append(L"again");
    EXPECT_EQ(L"again", contents(source));
    expectTerminated(source);

    String assigned;
    assigned = std::move(target);
    EXPECT_EQ(L"moved", contents(assigned));
    target.assign(L"xy", 2);
    EXPECT_EQ(L"xy", contents(target));
    String fresh;
    fresh = std::move(target);
    target.append(2, L'q');
    EXPECT_EQ(L"qq", contents(target));
}

TEST(StringAssignment, CopyAssignmentAndSelfAssignment) {
    String a(L"first");
    String b(L"second one");
    a = b;
    EXPECT_EQ(L"second one", contents(a));
    EXPECT_NE(a.text(), b.text());
    const wchar_t* block = a.text();
    // alias names the same object, so the next statement is a self-assignment. An operator that
    // released its old block before copying would read freed memory here, and one that always
    // allocated would change the address.
    const String& alias = a;
    a = alias;
    EXPECT_EQ(block, a.text());
    EXPECT_EQ(L"second one", contents(a));
}

// Growth is twice the length needed, not twice the old capacity. From empty, "a" needs 1 and gives
// 2, "b" fills those 2, and "cde" needs 5 and gives 10.
TEST(StringAppend, GrowsToTwiceTheRequiredLength) {
    String s;
    s.append(L"a");
    EXPECT_EQ(2u, s.capacity());
    s.append(L"b");  // fits the spare room
    EXPECT_EQ(2u, s.capacity());
    EXPECT_EQ(L"ab", contents(s));
    s.append(L"cde");
    EXPECT_EQ(10u, s.capacity());
    EXPECT_EQ(L"abcde", contents(s));
    expectTerminated(s);
}

TEST(StringAppend, WithinSpareCapacityKeepsTheBlock) {
    String s(L"ab");
    s.append(L"cde");
    const wchar_t* block = s.text();
    // 5 of 10 are in use. Three letters and two exclamation marks bring the length to exactly 10,
    // which still fits because the capacity does not count the terminator.
    s.append(L"fgh");
    s.append(2, L'!');
    EXPECT_EQ(block, s.text());
    EXPECT_EQ(10u, s.capacity());
    EXPECT_EQ(L"abcdefgh!!", contents(s));
    expectTerminated(s);
    // One character past the full 10 needs 11, so the capacity becomes 22.
    s.append(L"x");
    EXPECT_EQ(22u, s.capacity());
}

TEST(StringAppend, EveryFormFollowsTheSameRule) {
    String byText(L"ab");
    byText.append(L"cde");
    String byString(L"ab");
    byString.append(String(L"cde"));
    String byRepeat(L"ab");
    byRepeat.append(3, L'c');
    AnsiString ansi("ab");
    ansi.append("cde");
    AnsiString ansiByString("ab");
    ansiByString.append(AnsiString("cde"));
    AnsiString ansiByRepeat("ab");
    ansiByRepeat.append(3, 'c');
    // Each string went from length 2 to length 5, so each must arrive at 2 * 5 = 10, whether the
    // source was a text, a string or a repeated character.
    for (uint32_t capacity : {byText.capacity(), byString.capacity(), byRepeat.capacity(), ansi.capacity(),
                              ansiByString.capacity(), ansiByRepeat.capacity()}) {
        EXPECT_EQ(10u, capacity);
    }
    EXPECT_EQ(L"ccc", contents(byRepeat).substr(2));
    EXPECT_EQ("abcde", contents(ansiByString));
    EXPECT_EQ("abccc", contents(ansiByRepeat));
}

// Null pointer, empty literal, empty string and zero repeat count all have to return before any
// growth. The string is full at capacity 2, so growth entered by mistake would show up as 2 * 2 =
// 4.
TEST(StringAppend, NothingToAppendChangesNothing) {
    String s(L"ab");
    const wchar_t* block = s.text();
    s.append(static_cast<const wchar_t*>(nullptr));
    s.append(L"");
    s.append(String());
    s.append(0, L'x');
    EXPECT_EQ(block, s.text());
    EXPECT_EQ(2u, s.capacity());
    EXPECT_EQ(L"ab", contents(s));
}

// The source lies inside the block that is being changed. Traced through: 3 + 3 = 6 exceeds 3 and
// gives capacity 12; 6 + 6 = 12 fits exactly; 12 + 12 = 24 gives 48.
TEST(StringAppend, ToItselfDoublesTheText) {
    String s(L"abc");
    s.append(s);  // grows: the source moves with the block
    EXPECT_EQ(L"abcabc", contents(s));
    EXPECT_EQ(12u, s.capacity());
    // The source length has to be settled before the first character is written. The copy starts
    // on top of the old terminator, so a loop that looked for the NUL while copying would run past
    // the old end.
    s.append(s.text());  // by pointer, within the spare room
    EXPECT_EQ(12u, s.capacity());
    EXPECT_EQ(L"abcabcabcabc", contents(s));
    s.append(s);  // grows again
    EXPECT_EQ(48u, s.capacity());
    EXPECT_EQ(std::wstring(L"abcabcabcabcabcabcabcabc"), contents(s));
    expectTerminated(s);

    String roomy(L"xy");
    roomy.append(L"z");   // capacity 6
    roomy.append(roomy);  // fits the spare room
    // 3 + 3 fills the capacity of 6 to the last element, with the terminator behind it.
    EXPECT_EQ(6u, roomy.capacity());
    EXPECT_EQ(L"xyzxyz", contents(roomy));

    AnsiString ansi("ab");
    ansi.append(ansi);
    EXPECT_EQ("abab", contents(ansi));
}

TEST(StringAppend, FromTheMiddleOfItsOwnText) {
    String s(L"abcd");
    // The pointer leads into the string's own block, at L"cd". 4 + 2 = 6 exceeds the capacity of
    // 4, so the block has to grow while the source is inside it: the source must be followed by
    // its offset or copied before the old block goes.
    s.append(s.text() + 2);
    EXPECT_EQ(L"abcdcd", contents(s));
    expectTerminated(s);
}

TEST(StringAppend, EmbeddedNulsAreKept) {
    String s(L"a\0b", 3);
    // The argument begins with a NUL. An append that measured it up to the terminator would add
    // nothing; going by its length adds both characters, 3 + 2 = 5.
    s.append(String(L"\0c", 2));
    EXPECT_EQ(5u, s.length());
    EXPECT_EQ(std::wstring(L"a\0b\0c", 5), contents(s));
}

TEST(StringAppend, OversizedAppendThrowsAndChangesNothing) {
    // 0x80000002 wide elements cannot be sized in 32 bits.
    String s(L"ab");
    const wchar_t* block = s.text();
    // As a count, 2 + 0x80000000 still fits 32 bits. The size in bytes does not: with the two-byte
    // wchar_t of Windows it is 0x100000004. The check has to come before the string is touched,
    // since block, text and capacity are all compared afterwards.
    EXPECT_THROW(s.append(0x80000000u, L'x'), OutOfRange);
    EXPECT_EQ(block, s.text());
    EXPECT_EQ(L"ab", contents(s));
    EXPECT_EQ(2u, s.capacity());

    AnsiString a("ab");
    // Here the count itself overflows: 2 + 0xFFFFFFFF wraps round to 1, which a plain comparison
    // with the capacity of 2 would take as fitting.
    EXPECT_THROW(a.append(0xFFFFFFFFu, 'x'), OutOfRange);
    EXPECT_EQ("ab", contents(a));
}

TEST(StringAssign, ShrinksWhenLessThanHalfIsUsed) {
    String s(L"ab");
    s.append(L"cde");
    ASSERT_EQ(10u, s.capacity());
    // 1 of 10 is less than half, so the block is cut down to exactly the count, with no spare room
    // kept.
    s.assign(L"x", 1);
    EXPECT_EQ(1u, s.capacity());
    EXPECT_EQ(L"x", contents(s));
    expectTerminated(s);
}

// Counterpart of the shrinking test: 6 of 10 is more than half, 5 of 10 is exactly half, and both
// keep capacity 10. The comparison is therefore strict, and only a count below half shrinks the
// block.
TEST(StringAssign, KeepsTheBlockWhenAtLeastHalfIsUsed) {
    String s(L"ab");
    s.append(L"cde");
    const wchar_t* block = s.text();
    s.assign(L"123456", 6);
    EXPECT_EQ(10u, s.capacity());
    EXPECT_EQ(block, s.text());
    EXPECT_EQ(L"123456", contents(s));
    s.assign(L"12345", 5);  // exactly half
    EXPECT_EQ(10u, s.capacity());
    expectTerminated(s);
}

TEST(StringAssign, GrowsToExactlyTheCount) {
    String s(L"abc");
    // assign() does not double as append() does: 10 characters give capacity 10, and below 7
    // characters give 7.
    s.assign(L"0123456789", 10);
    EXPECT_EQ(10u, s.capacity());
    EXPECT_EQ(L"0123456789", contents(s));
    AnsiString a("ab");
    a.assign("0123456", 7);
    EXPECT_EQ(7u, a.capacity());
    EXPECT_EQ("0123456", contents(a));
    // Assigning nothing takes the capacity from 7 down to 0, and text() must still end in a NUL.
    a.assign("", 0);
    EXPECT_EQ(0u, a.capacity());
    EXPECT_TRUE(a.isEmpty());
    expectTerminated(a);
}

TEST(StringAssign, FromItsOwnText) {
    String s(L"abcdef");
    const wchar_t* block = s.text();
    // Source and destination are the same characters, so the block has to stay where it is;
    // releasing it before the copy would destroy the source.
    s.assign(s.text(), s.length());
    EXPECT_EQ(block, s.text());
    EXPECT_EQ(L"abcdef", contents(s));
    // A prefix of its own text truncates.
    s.assign(s.text(), 3);
    EXPECT_EQ(L"abc", contents(s));
    expectTerminated(s);
    // A later part moves to the front.
    String t(L"abcdef");
    // The source covers indexes 2 to 4 and the destination 0 to 2, so they overlap at index 2 and
    // the copy must cope with that, as memmove does. 3 of 6 is exactly half, so by the rule above
    // the capacity is kept.
    t.assign(t.text() + 2, 3);
    EXPECT_EQ(L"cde", contents(t));
    expectTerminated(t);
}

TEST(StringSubstring, Positions) {
    const String s(L"hello");
    struct Case {
        uint32_t position;
        uint32_t count;
        const wchar_t* expected;
    };
    // A count that reaches past the end, such as 100 from position 3, is cut to what is left, here
    // L"lo"; npos works the same way. A position equal to the length, 5, is still legal and gives
    // an empty string.
    const Case cases[] = {
        {0, String::npos, L"hello"}, {1, 3, L"ell"}, {2, String::npos, L"llo"}, {3, 100, L"lo"}, {4, 0, L""},
        {5, String::npos, L""},      {5, 3, L""},    {0, 5, L"hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << "," << c.count);
        String part = s.substring(c.position, c.count);
        EXPECT_EQ(std::wstring(c.expected), contents(part));
        EXPECT_EQ(part.length(), part.capacity());
        expectTerminated(part);
    }
}

TEST(StringSubstring, BeyondTheEndThrowsWithItsText) {
    const String s(L"hello");
    try {
        // 6 is the first illegal position for a length of 5.
        s.substring(6);
        FAIL() << "nothing thrown";
    } catch (const OutOfRange2& e) {
        EXPECT_STREQ("Out of range: String offset out of range", e.what());
        EXPECT_EQ(static_cast<int32_t>(0x8ABC7007u), e.GetErrorCode());
    }
    // In an empty string position 1 is already beyond the end, and asking for 0 characters does
    // not excuse it: the position is checked whatever the count.
    EXPECT_THROW(String().substring(1, 0), OutOfRange);
    EXPECT_THROW(s.substring(0xFFFFFFFFu), OutOfRange2);
}

TEST(StringFind, Table) {
    const String s(L"abcabc");
    struct Case {
        wchar_t ch;
        uint32_t from;
        uint32_t expected;
    };
    // A start at or beyond the end is no error here, unlike in substring(): 6 and 0xFFFFFFFF
    // simply give npos. The start itself is included, so L'c' from 5 is found at 5, while L'a'
    // from 4 sees only L"bc" and is not found.
    const Case cases[] = {
        {L'a', 0, 0},
        {L'a', 1, 3},
        {L'c', 0, 2},
        {L'c', 5, 5},
        {L'a', 4, String::npos},
        {L'z', 0, String::npos},
        {L'a', 6, String::npos},
        {L'a', 0xFFFFFFFFu, String::npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << char(c.ch) << " from " << c.from);
        EXPECT_EQ(c.expected, s.find(c.ch, c.from));
    }
    // A NUL within the counted text is found like any other character, but the terminator is not
    // part of the text, so an empty string answers npos.
    EXPECT_EQ(1u, String(L"a\0b", 3).find(L'\0'));
    EXPECT_EQ(String::npos, String().find(L'\0'));
    EXPECT_EQ(2u, AnsiString("xyz").find('z'));
}

TEST(StringJoin, Capacities) {
    String ab(L"ab");
    // Joining two strings allocates for the final length at once, 2 + 3 = 5, and a text in front
    // of a string does the same, 2 + 2 = 4.
    String joined = ab + String(L"cde");
    EXPECT_EQ(5u, joined.capacity());
    String textFirst = L"cd" + ab;
    EXPECT_EQ(L"cdab", contents(textFirst));
    EXPECT_EQ(4u, textFirst.capacity());
    // A string followed by a text is a copy with the text appended.
    String textLast = ab + L"cde";
    EXPECT_EQ(L"abcde", contents(textLast));
    // The copy starts with capacity 2, and appending needs 5, so the growth rule gives 10, where
    // the string-and-string join of the same text has 5.
    EXPECT_EQ(10u, textLast.capacity());
    EXPECT_EQ(L"ab", contents(ab));
    // A null text on the left counts as empty.
    String nullJoin = static_cast<const wchar_t*>(nullptr) + ab;
    EXPECT_EQ(L"ab", contents(nullJoin));
    // Both operands have a NUL at the seam. Joining by length keeps the two of them, 2 + 2 = 4
    // characters.
    String joinedNulls = String(L"a\0", 2) + String(L"\0b", 2);
    EXPECT_EQ(std::wstring(L"a\0\0b", 4), contents(joinedNulls));
}

TEST(StringElements, IndexAndEndPointer) {
    String s(L"abc");
    EXPECT_EQ(L'b', s[1]);
    s[1] = L'X';
    EXPECT_EQ(L"aXc", contents(s));
    // The end pointer is one past the last character, which is where the terminator stands.
    EXPECT_EQ(s.text() + 3, s.endPointer());
    const AnsiString a("xyz");
    EXPECT_EQ('z', a[2]);
}

TEST(StringAppend, ToItselfWhenTheBlockMoves) {
    // Big enough for the system to give a block of its own, which is unmapped
    // when it moves: reading the old block afterwards would fault.
    const uint32_t half = 400000;
    String s(half, L'a');
    // Marks the end of the first half. After the append the mark must stand at half - 1 and again
    // at 2 * half - 1, with L'a' at half between them, which shows that the copy began at the
    // start of the text and ran to its end.
    s[half - 1] = L'z';
    s.append(s);
    ASSERT_EQ(2 * half, s.length());
    EXPECT_EQ(L'a', s[half]);
    EXPECT_EQ(L'z', s[2 * half - 1]);
    EXPECT_EQ(L'z', s[half - 1]);
    expectTerminated(s);

    // 800000 narrow characters take as many bytes as 400000 wide ones, so this block is just as
    // large. The source comes as a bare pointer this time, and its length must be known before the
    // block moves.
    AnsiString a(std::string(2 * half, 'b').c_str());
    a.append(a.text());
    EXPECT_EQ(4 * half, a.length());
    EXPECT_EQ('b', a[4 * half - 1]);
}

TEST(StringConstruction, ReversedRangeThrows) {
    // The array is not const, so both pairs below are wchar_t* and must still reach the
    // constructor that takes a range.
    wchar_t text[] = L"hello";
    // The distance from text + 3 to text + 1 is -2, which would become a huge count if it were
    // turned into an unsigned number unchecked.
    EXPECT_THROW(String(text + 3, text + 1), OutOfRange);
    wchar_t* first = text;
    wchar_t* last = text + 2;
    EXPECT_EQ(L"he", contents(String(first, last)));
}
