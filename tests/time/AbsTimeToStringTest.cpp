/*
 * Checks the text AbsTimeToString builds from a time held as whole seconds since 1904 plus a
 * fraction in units of 2^-64. Small wrappers fix most of its arguments, so a test spells out only
 * what it varies: rounding, separators, layout, length limit or time zone mode. UTC results are
 * mostly compared with literals, while local results are compared with what the C library or the
 * Windows calls give at run time, because they depend on the machine's time zone. One test swaps
 * the process-wide invalid parameter handler and has to put it back before it ends.
 */
#include "velmor/lumo/osdep/AbsTimeToString.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <iterator>
#include <string>

#include "velmor/lumo/exception/InvalidArgument.h"
#include "velmor/lumo/exception/OutOfRange.h"
#include "velmor/lumo/osdep/GetSystemDateFormat.h"
#include "velmor/lumo/osdep/GetSystemTimeFormat.h"

using velmor::lumo::AbsTime;
using velmor::lumo::String;
using velmor::lumo::exception::InvalidArgument;
using velmor::lumo::exception::OutOfRange;
using velmor::lumo::osdep::AbsTimeToString;
using velmor::lumo::osdep::kDecimalSeparatorComma;
using velmor::lumo::osdep::kDecimalSeparatorPoint;
using velmor::lumo::osdep::kDecimalSeparatorUser;
using velmor::lumo::osdep::kTimeZoneLocalByCRuntime;
using velmor::lumo::osdep::kTimeZoneLocalBySystem;
using velmor::lumo::osdep::kTimeZoneUtc;

namespace {

const int64_t k1970 = 2082844800;  // seconds from 1904 to 1970
const uint64_t kQuarter = 0x4000000000000000u;
const uint64_t kThreeQuarters = 0xC000000000000000u;

// Passes the length along with the pointer, so a text of the wrong length cannot compare equal by
// ending early.
std::wstring str(const String& text) { return std::wstring(text.text(), text.length()); }

// Replaces only the fraction and keeps the whole seconds, so for a fraction from 0 up to but not
// including 1 the result stays within the same second.
AbsTime withFraction(AbsTime time, double fraction) {
    time.fraction = AbsTime::fromDouble(fraction).fraction;
    return time;
}

// 1970-01-01 00:01:01 UTC
const AbsTime kMinuteAfter1970 = {0, k1970 + 61};

// UTC date and time from the system's own calendar conversion.
AbsTime utc(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0) {
    // Zeroed first because the milliseconds are not set below and would otherwise add a stray
    // fraction. The weekday may stay 0, since SystemTimeToFileTime ignores it.
    SYSTEMTIME systemTime = {};
    systemTime.wYear = year;
    systemTime.wMonth = month;
    systemTime.wDay = day;
    systemTime.wHour = hour;
    systemTime.wMinute = minute;
    systemTime.wSecond = second;
    FILETIME fileTime;
    EXPECT_TRUE(SystemTimeToFileTime(&systemTime, &fileTime)) << year << "-" << month << "-" << day;
    return AbsTime::fromFileTime(fileTime);
}

// Fixes UTC, date before time, no suffix and a point as separator. Passing L"" for one format
// leaves just the other part in the result.
std::wstring utcText(const AbsTime& time, const wchar_t* dateFormat = L"%Y-%m-%d",
                     const wchar_t* timeFormat = L"%H:%M:%S", uint32_t digits = 0) {
    return str(
        AbsTimeToString(time, dateFormat, timeFormat, digits, kTimeZoneUtc, false, nullptr, kDecimalSeparatorPoint));
}

// Writes the same layout as the formats %Y-%m-%d and %H:%M:%S joined by a blank, which lets the
// two local-time helpers be compared directly with the output of localText.
std::wstring fieldsText(int year, int month, int day, int hour, int minute, int second) {
    wchar_t text[64];
    std::swprintf(text, 64, L"%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return text;
}

// What the C library makes of these C-library seconds in local time.
std::wstring cRuntimeLocalText(__time64_t seconds) {
    // The C library counts years from 1900 and months from 0, hence the + 1900 and + 1 below. The
    // argument is in seconds since 1970, so callers subtract k1970 from an AbsTime first.
    std::tm fields{};
    EXPECT_EQ(0, _localtime64_s(&fields, &seconds));
    return fieldsText(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                      fields.tm_sec);
}

// What the system makes of these whole seconds since 1904 in local time.
std::wstring systemLocalText(int64_t secondsSince1904) {
    // 9561628800 is the number of seconds from 1601, where FILETIME starts, to 1904: 110667 days
    // of 86400 s. The factor 10000000 turns seconds into 100 ns ticks, so second 0 becomes tick
    // 95616288000000000. The argument must not lie before 1601, or the cast to unsigned wraps.
    const uint64_t ticks = static_cast<uint64_t>(secondsSince1904 + 9561628800) * 10000000u;
    FILETIME utcTime = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    FILETIME localTime;
    SYSTEMTIME fields;
    // Applies the UTC offset in force now, not the one of the date being converted. The result can
    // therefore differ from cRuntimeLocalText by the daylight saving shift, and the two helpers
    // are not interchangeable.
    EXPECT_TRUE(FileTimeToLocalFileTime(&utcTime, &localTime));
    EXPECT_TRUE(FileTimeToSystemTime(&localTime, &fields));
    return fieldsText(fields.wYear, fields.wMonth, fields.wDay, fields.wHour, fields.wMinute, fields.wSecond);
}

std::wstring userDecimalSeparator() {
    char separator[5];
    // Windows limits this separator to four characters including the terminating null, so the
    // buffer is large enough. A return value of 0 means failure.
    EXPECT_NE(0, GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, sizeof(separator)));
    return str(String(separator));
}

// The local counterpart of utcText, with the same fixed formats; the zone mode is a plain number
// so that tests can also pass undefined modes.
std::wstring localText(const AbsTime& time, int32_t zoneMode, uint32_t digits = 0) {
    return str(
        AbsTimeToString(time, L"%Y-%m-%d", L"%H:%M:%S", digits, zoneMode, false, nullptr, kDecimalSeparatorPoint));
}

}  // namespace

TEST(AbsTimeToStringArguments, SmallestTimeIsEmpty) {
    EXPECT_EQ(L"", utcText(AbsTime::Smallest));
    EXPECT_EQ(L"", str(AbsTimeToString(AbsTime::Smallest, nullptr, nullptr, 6, kTimeZoneLocalByCRuntime, true,
                                       L"suffix", kDecimalSeparatorUser)));
    // Bad formats, an unknown zone mode and an unknown separator mode make no difference here: the
    // smallest time gives an empty text before any of them matters.
    EXPECT_EQ(L"", str(AbsTimeToString(AbsTime::Smallest, L"%Q", L"%", 3, 77, false, nullptr, 9)));
}

TEST(AbsTimeToStringArguments, SevenOrMoreDigitsThrowFirst) {
    // The largest unsigned value is included because it would turn into -1, and slip under the
    // limit, if the count were compared as a signed number.
    for (uint32_t digits : {7u, 8u, 100u, 0xFFFFFFFFu}) {
        EXPECT_THROW(AbsTimeToString(kMinuteAfter1970, L"%Y", L"%S", digits, kTimeZoneUtc, false, nullptr, 1),
                     InvalidArgument)
            << digits;
        // The digit count is checked even before the smallest time gets its empty text, so the
        // same call with 6 digits would return L"" instead of throwing.
        EXPECT_THROW(AbsTimeToString(AbsTime::Smallest, L"%Y", L"%S", digits, kTimeZoneUtc, false, nullptr, 1),
                     InvalidArgument)
            << digits;
    }
}

TEST(AbsTimeToStringUtc, WholeSecondsBelowTheTime) {
    // 61.75 s after 1970 shows as second 01: without digits a UTC time is cut, not rounded to the
    // nearest second.
    EXPECT_EQ(L"1970-01-01 00:01:01", utcText(withFraction(kMinuteAfter1970, 0.75)));
    EXPECT_EQ(L"1904-01-01 00:00:00", utcText(AbsTime{0, 0}));
    EXPECT_EQ(L"1601-01-01 00:00:00", utcText(AbsTime::fromFileTimeTicks(0)));
    EXPECT_EQ(L"2024-03-05 14:07:09", utcText(utc(2024, 3, 5, 14, 7, 9)));
}

TEST(AbsTimeToStringUtc, TicksRoundToNearestBeforeTheSecondsAreCut) {
    // 20 ns below the next second is nearer to it than to the tick below.
    AbsTime time = kMinuteAfter1970;
    // One tick is 100 ns. This time lies 20 ns below the next full second and 80 ns above the tick
    // before it, so the conversion to ticks already lands on second 02 and cutting comes too late
    // to bring back 01.
    time.fraction = 0xFFFFFFFFFFFFFFFFu - 368934881474u;  // about 1 - 2e-8
    EXPECT_EQ(L"1970-01-01 00:01:02", utcText(time));
}

TEST(AbsTimeToStringUtc, CalendarFieldsWithDayOfYearAndWeekday) {
    struct Case {
        WORD year, month, day;
        const wchar_t* expected;  // %j %a
    };
    // The rows cover both sides of the century rule: 1 March is day 31 + 28 + 1 = 60 in 1900 and
    // 2100, which are common years, but day 61 in 2000, which is a leap year. The last days of
    // 2000 and 2023 give 366 and 365.
    const Case cases[] = {
        {1601, 1, 1, L"001 Mon"},   {1900, 3, 1, L"060 Thu"},   {1904, 1, 1, L"001 Fri"},  {2000, 3, 1, L"061 Wed"},
        {2000, 12, 31, L"366 Sun"}, {2023, 12, 31, L"365 Sun"}, {2024, 2, 29, L"060 Thu"}, {2024, 3, 1, L"061 Fri"},
        {2100, 3, 1, L"060 Mon"},   {9999, 12, 31, L"365 Fri"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, utcText(utc(c.year, c.month, c.day), L"%j %a", L"")) << c.year << "-" << c.month;
    }
}

TEST(AbsTimeToStringUtc, DayOfYearMatchesTheCLibrary) {
    // Every first of the month of a common and of a leap year.
    for (WORD year : {2023, 2024}) {
        for (WORD month = 1; month <= 12; ++month) {
            const AbsTime time = utc(year, month, 1, 12);
            // Moves the start of the count from 1904 to 1970, as _gmtime64_s expects.
            __time64_t seconds = time.seconds - k1970;
            std::tm fields{};
            ASSERT_EQ(0, _gmtime64_s(&fields, &seconds));
            wchar_t expected[8];
            // tm_yday starts at 0 while %j starts at 001, hence the + 1.
            std::swprintf(expected, 8, L"%03d", fields.tm_yday + 1);
            EXPECT_EQ(expected, utcText(time, L"%j", L"")) << year << "-" << month;
        }
    }
}

TEST(AbsTimeToStringUtc, LastYearWithFourDigitsAndBeyond) {
    const AbsTime lastSecond = utc(9999, 12, 31, 23, 59, 59);
    EXPECT_EQ(L"9999-12-31 23:59:59", utcText(lastSecond));
    // Adding one second to 9999-12-31 23:59:59 gives midnight of 1 January 10000, the first moment
    // refused in UTC.
    const AbsTime year10000 = AbsTime{0, lastSecond.seconds + 1};
    EXPECT_THROW(utcText(year10000), OutOfRange);
    // A day later is in 10000 in every time zone.
    const AbsTime year10000Everywhere = AbsTime{0, year10000.seconds + 86400};
    EXPECT_THROW(localText(year10000Everywhere, kTimeZoneLocalBySystem), OutOfRange);
    EXPECT_THROW(localText(year10000Everywhere, kTimeZoneLocalByCRuntime), OutOfRange);
    // A carry out of the last second of 9999 lands in 10000.
    EXPECT_THROW(utcText(withFraction(lastSecond, 0.9999), L"%Y", L"%S", 3), OutOfRange);
}

TEST(AbsTimeToStringUtc, TimesWithoutACalendarDate) {
    // One second before tick 0 of FILETIME, so the tick count would be negative. The smallest time
    // is not among these cases because it gives an empty text instead of an exception.
    const AbsTime before1601 = AbsTime{0, -9561628800 - 1};
    for (int32_t zoneMode : {kTimeZoneUtc, kTimeZoneLocalBySystem, kTimeZoneLocalByCRuntime}) {
        EXPECT_THROW(localText(before1601, zoneMode), OutOfRange) << zoneMode;
        EXPECT_THROW(localText(AbsTime::Largest, zoneMode), OutOfRange) << zoneMode;
        EXPECT_THROW(localText(AbsTime{0, INT64_MIN + 1}, zoneMode), OutOfRange) << zoneMode;
    }
    // Rounding to one digit carries, but the seconds are already at the top of their range. The
    // carry has to end in OutOfRange and not in a wrapped, negative second.
    EXPECT_THROW(localText(AbsTime{0xFFFFFFFFFFFFFFFFu, INT64_MAX}, kTimeZoneUtc, 1), OutOfRange);
}

TEST(AbsTimeToStringFraction, DigitsAfterTheSeconds) {
    struct Case {
        double fraction;
        uint32_t digits;
        const wchar_t* expected;
    };
    // Digits are rounded, unlike whole seconds, which are cut. 0.25 is exact in binary and
    // therefore a true tie at one digit; it goes up to .3. The last row stops just short of a
    // carry: 0.9994 gives 999 thousandths, not 1000.
    const Case cases[] = {
        {0.25, 1, L"01.3"},
        {0.25, 2, L"01.25"},
        {0.25, 3, L"01.250"},
        {0.25, 6, L"01.250000"},
        {0.123456789, 1, L"01.1"},
        {0.123456789, 4, L"01.1235"},
        {0.123456789, 5, L"01.12346"},
        {0.123456789, 6, L"01.123457"},
        {0.0, 3, L"01.000"},
        {0.0004, 3, L"01.000"},
        {0.0006, 3, L"01.001"},
        {0.9994, 3, L"01.999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, utcText(withFraction(kMinuteAfter1970, c.fraction), L"", L"%S", c.digits))
            << c.fraction << " with " << c.digits;
    }
}

TEST(AbsTimeToStringFraction, RoundingUpCarriesIntoTheNextSecond) {
    EXPECT_EQ(L"1970-01-01 00:01:02.000", utcText(withFraction(kMinuteAfter1970, 0.9996), L"%Y-%m-%d", L"%H:%M:%S", 3));
    // 0.96 rounds to ten tenths, so the fraction becomes .0 and the extra second has to run
    // through minute, hour, day, month and year. Carrying only within the seconds field would show
    // 60 or leave the old date.
    EXPECT_EQ(L"2000-01-01 00:00:00.0",
              utcText(withFraction(utc(1999, 12, 31, 23, 59, 59), 0.96), L"%Y-%m-%d", L"%H:%M:%S", 1));
    EXPECT_EQ(L"00:01:02.000000", utcText(withFraction(kMinuteAfter1970, 0.9999996), L"", L"%H:%M:%S", 6));
}

TEST(AbsTimeToStringFraction, CarryMovesOnExactlyOneSecond) {
    // So close to the next second that the ticks round up too: still one second on.
    AbsTime time = kMinuteAfter1970;
    // Two roundings meet here, the one to ticks and the one to three digits, and each would reach
    // the next second by itself. Applying both would show 00:01:03.
    time.fraction = 0xFFFFFFFFC0000000u;  // 1 - 2^-34
    EXPECT_EQ(L"00:01:02.000", utcText(time, L"", L"%H:%M:%S", 3));
    EXPECT_EQ(systemLocalText(time.seconds + 1) + L".000", localText(time, kTimeZoneLocalBySystem, 3));
}

TEST(AbsTimeToStringFraction, SeparatorModes) {
    // Read from the system at run time, because the user's setting differs between machines and
    // need not be a single character.
    const std::wstring user = userDecimalSeparator();
    struct Case {
        uint32_t mode;
        std::wstring separator;
    };
    // Modes without a constant, such as 3 and the largest value, behave like the user's separator
    // and are not rejected.
    const Case cases[] = {
        {kDecimalSeparatorPoint, L"."},
        {kDecimalSeparatorComma, L","},
        {kDecimalSeparatorUser, user},
        {3, user},
        {0xFFFFFFFFu, user},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(L"00:01:01" + c.separator + L"250",
                  str(AbsTimeToString(withFraction(kMinuteAfter1970, 0.25), L"", L"%H:%M:%S", 3, kTimeZoneUtc, false,
                                      nullptr, c.mode)))
            << c.mode;
    }
}

TEST(AbsTimeToStringFraction, EverySecondsDirective) {
    struct Case {
        const wchar_t* timeFormat;
        const wchar_t* expected;
    };
    // The fraction goes after each real seconds directive, including %#S, which drops the leading
    // zero. A doubled percent sign stands for a literal one, so %%S contains no directive and gets
    // no digits, while in %%%S the first two characters are the literal and the last two are the
    // directive.
    const Case cases[] = {
        {L"%#S", L"1.25"},    {L"%S|%#S|%S", L"01.25|1.25|01.25"},
        {L"S", L"S"},         {L"S%S", L"S01.25"},
        {L"%M", L"01"},       {L"%%S", L"%S"},
        {L"%%%S", L"%01.25"}, {L"%", L""},  // rejected by wcsftime: empty, not a crash
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, utcText(withFraction(kMinuteAfter1970, 0.25), L"", c.timeFormat, 2)) << c.timeFormat;
    }
}

TEST(AbsTimeToStringFraction, NoDigitsWithoutATimeFormat) {
    // Only the time format gets fractions; the date format's seconds stay bare.
    EXPECT_EQ(L"01", utcText(withFraction(kMinuteAfter1970, 0.25), L"%S", L"", 3));
}

TEST(AbsTimeToStringLayout, DateAndTimeOrder) {
    const AbsTime time = withFraction(kMinuteAfter1970, 0.25);
    struct Case {
        const wchar_t* date;
        const wchar_t* time;
        bool timeFirst;
        const wchar_t* expected;
    };
    // The blank appears only between two parts that both exist, so an empty format leaves no
    // leading or trailing blank in either order. The fraction of 0.25 stays invisible because no
    // digits are asked for.
    const Case cases[] = {
        {L"%Y-%m-%d", L"%H:%M:%S", false, L"1970-01-01 00:01:01"},
        {L"%Y-%m-%d", L"%H:%M:%S", true, L"00:01:01 1970-01-01"},
        {L"", L"%H:%M:%S", false, L"00:01:01"},
        {L"", L"%H:%M:%S", true, L"00:01:01"},
        {L"%Y-%m-%d", L"", false, L"1970-01-01"},
        {L"%Y-%m-%d", L"", true, L"1970-01-01"},
        {L"", L"", false, L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, str(AbsTimeToString(time, c.date, c.time, 0, kTimeZoneUtc, c.timeFirst, nullptr,
                                                  kDecimalSeparatorPoint)))
            << c.date << "|" << c.time << "|" << c.timeFirst;
    }
}

TEST(AbsTimeToStringLayout, SuffixFollowsTheTimeAndItsFraction) {
    const AbsTime time = withFraction(kMinuteAfter1970, 0.25);
    struct Case {
        const wchar_t* timeFormat;
        const wchar_t* suffix;
        bool timeFirst;
        const wchar_t* expected;
    };
    // The suffix belongs to the time part: it moves with it when the time comes first, and it
    // vanishes with it when the time format is empty. A null suffix and an empty one both add
    // nothing, not even a blank.
    const Case cases[] = {
        {L"%H:%M:%S", L"UTC", false, L"1970-01-01 00:01:01.250 UTC"},
        {L"%H:%M:%S", L"UTC", true, L"00:01:01.250 UTC 1970-01-01"},
        {L"%H:%M:%S", L"", false, L"1970-01-01 00:01:01.250"},
        {L"%H:%M:%S", nullptr, false, L"1970-01-01 00:01:01.250"},
        {L"", L"UTC", false, L"1970-01-01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, str(AbsTimeToString(time, L"%Y-%m-%d", c.timeFormat, 3, kTimeZoneUtc, c.timeFirst,
                                                  c.suffix, kDecimalSeparatorPoint)))
            << c.timeFormat << "|" << (c.suffix ? c.suffix : L"(null)");
    }
}

TEST(AbsTimeToStringLayout, NullFormatsTakeTheUserLocale) {
    const AbsTime time = withFraction(utc(2024, 3, 5, 14, 7, 9), 0.25);
    const String date = velmor::lumo::osdep::GetSystemDateFormat();
    const String timeOfDay = velmor::lumo::osdep::GetSystemTimeFormat();
    // Built by passing the system's formats explicitly, so the test holds whatever locale the
    // machine uses.
    const std::wstring expected =
        str(AbsTimeToString(time, date.text(), timeOfDay.text(), 2, kTimeZoneUtc, false, nullptr, 1));
    // Two empty texts would be equal too, and the comparison below would then prove nothing.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(expected, str(AbsTimeToString(time, nullptr, nullptr, 2, kTimeZoneUtc, false, nullptr, 1)));
    // Each format falls back by itself: here only the date is null, and the explicit time format
    // must still be used.
    EXPECT_EQ(str(AbsTimeToString(time, date.text(), L"%S", 0, kTimeZoneUtc, false, nullptr, 1)),
              str(AbsTimeToString(time, nullptr, L"%S", 0, kTimeZoneUtc, false, nullptr, 1)));
}

TEST(AbsTimeToStringLayout, ResultLimitOf511Characters) {
    const std::wstring longest(511, L'x');
    EXPECT_EQ(longest, utcText(kMinuteAfter1970, longest.c_str(), L""));
    const std::wstring tooLong(512, L'x');
    // One character too many empties the whole result; it is not shortened to 511.
    EXPECT_EQ(L"", utcText(kMinuteAfter1970, tooLong.c_str(), L""));
    // The limit is on the expansion, not on the format.
    const std::wstring expands = std::wstring(127, L'x') + L"%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y"
                                                           L"%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y"
                                                           L"%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y"
                                                           L"%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y";
    // The format itself has only 127 + 100 * 2 = 327 characters and would pass a check on its own
    // length.
    EXPECT_EQ(L"", utcText(kMinuteAfter1970, expands.c_str(), L""));  // 127 + 100 * 4 = 527
}

TEST(AbsTimeToStringLayout, RejectedFormatsGiveAnEmptyTextAndLeaveTheHandlersAlone) {
    // Static because the handler is a plain function pointer that cannot carry state. The separate
    // reset below makes the count start at 0 again when the test is repeated within one process.
    static int calls = 0;
    calls = 0;
    struct Counter {
        static void __cdecl count(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) { ++calls; }
    };
    const _invalid_parameter_handler previous = _set_invalid_parameter_handler(&Counter::count);
    // The lone percent sign at the end spoils the whole text: the valid year in front of it is not
    // returned either.
    EXPECT_EQ(L"", utcText(kMinuteAfter1970, L"%Y", L"%H:%M %"));
    // The suffix is expanded as part of the format too, so a percent sign in it is not taken
    // literally and L"100%" is rejected.
    EXPECT_EQ(L"", str(AbsTimeToString(kMinuteAfter1970, L"%Y", L"%H", 0, kTimeZoneUtc, false, L"100%", 1)));
    EXPECT_EQ(0, calls) << "the process's handler was not called";
    // The quiet handler of the call is gone again: the process's handler is back in charge.
    wchar_t buffer[2];
    // A null source makes the C library call the invalid parameter handler. Since Counter::count
    // returns, the function goes on to return an error code, and the count of 1 shows which
    // handler was in place.
    EXPECT_NE(0, wcscpy_s(buffer, 2, nullptr));
    EXPECT_EQ(1, calls);
    // The handler applies to the whole process, so leaving the counter installed would affect the
    // tests that run afterwards.
    _set_invalid_parameter_handler(previous);
}

TEST(AbsTimeToStringLocal, CRuntimeShowsTheNearestSecondWithoutDigits) {
    const AbsTime time = withFraction(utc(2024, 3, 5, 14, 7, 9), 0.75);
    const __time64_t seconds = time.seconds - k1970;
    // 14:07:09.75 shows as second 10 in this mode, where UTC and the system mode show 09; with a
    // fraction of 0.25 it stays at 09.
    EXPECT_EQ(cRuntimeLocalText(seconds + 1), localText(time, kTimeZoneLocalByCRuntime));
    EXPECT_EQ(cRuntimeLocalText(seconds), localText(withFraction(time, 0.25), kTimeZoneLocalByCRuntime));
}

TEST(AbsTimeToStringLocal, CRuntimeShowsTheSecondBelowWithDigits) {
    const AbsTime time = withFraction(utc(2024, 3, 5, 14, 7, 9), 0.75);
    // Once digits are shown the second must be cut, because rounding it as well would give 10.750,
    // a whole second too late.
    EXPECT_EQ(cRuntimeLocalText(time.seconds - k1970) + L".750", localText(time, kTimeZoneLocalByCRuntime, 3));
}

TEST(AbsTimeToStringLocal, SystemShowsTheSecondBelow) {
    const AbsTime time = withFraction(utc(2024, 3, 5, 14, 7, 9), 0.75);
    // Unlike the C library mode, the system mode cuts with and without digits.
    EXPECT_EQ(systemLocalText(time.seconds), localText(time, kTimeZoneLocalBySystem));
    EXPECT_EQ(systemLocalText(time.seconds) + L".750", localText(time, kTimeZoneLocalBySystem, 3));
}

TEST(AbsTimeToStringLocal, UnknownZoneModesAreTheCRuntimeMode) {
    const AbsTime time = withFraction(utc(2024, 3, 5, 14, 7, 9), 0.75);
    // The fraction of 0.75 tells the modes apart: only the C library mode moves on to the next
    // second, hence the + 1.
    const std::wstring expected = cRuntimeLocalText(time.seconds - k1970 + 1);
    for (int32_t zoneMode : {3, -1, 100, INT32_MIN}) {
        EXPECT_EQ(expected, localText(time, zoneMode)) << zoneMode;
    }
}

TEST(AbsTimeToStringLocal, CRuntimeFallsBackToTheSystemOutsideItsRange) {
    // The C library's local conversion handles neither times before 1970 nor the year 3500. The
    // second entry is 2 January, not 1 January, so that a zone behind UTC does not push the local
    // time below 1601.
    const AbsTime outside[] = {
        withFraction(utc(1969, 7, 20, 20, 17, 40), 0.75),
        withFraction(utc(1601, 1, 2), 0.25),
        withFraction(utc(3500, 6, 1, 12), 0.75),
    };
    for (const AbsTime& time : outside) {
        // The fallback takes over the system's rounding as well: 0.75 is cut here, although the C
        // library mode would otherwise show the nearest second.
        EXPECT_EQ(systemLocalText(time.seconds), localText(time, kTimeZoneLocalByCRuntime)) << time.seconds;
        EXPECT_EQ(localText(time, kTimeZoneLocalBySystem, 3), localText(time, kTimeZoneLocalByCRuntime, 3));
    }
}

TEST(AbsTimeToStringLocal, DumpRequestStamp) {
    // The form the on-demand dump requests use: local time, milliseconds, the user's separator.
    const AbsTime time = withFraction(utc(2024, 3, 5, 14, 7, 9), 0.25);
    EXPECT_EQ(cRuntimeLocalText(time.seconds - k1970) + userDecimalSeparator() + L"250",
              str(AbsTimeToString(time, L"%Y-%m-%d", L"%H:%M:%S", 3, kTimeZoneLocalByCRuntime, false, nullptr,
                                  kDecimalSeparatorUser)));
    const std::wstring now = str(AbsTimeToString(AbsTime::now(), L"%Y-%m-%d", L"%H:%M:%S", 3, kTimeZoneLocalByCRuntime,
                                                 false, nullptr, kDecimalSeparatorUser));
    // The current time cannot be predicted, so only the length is checked: 19 characters of date
    // and time, the separator and three digits.
    EXPECT_EQ(19 + userDecimalSeparator().size() + 3, now.size()) << testing::PrintToString(now);
}
