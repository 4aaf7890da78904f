#include "velmor/lumo/AbsTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>

using velmor::lumo::AbsTime;
using velmor::lumo::kTimeStatusInvalidArgument;
using velmor::lumo::kTimeStatusOutOfRange;
using velmor::lumo::TimeEpoch;
using velmor::lumo::TimeRounding;
using velmor::lumo::TimeUnit;

namespace {

// As fractions these are in units of 2^-64 s: kAll is one unit short of a full second, kHalf is
// 0.5 s and kQuarter 0.25 s.
const uint64_t kAll = 0xFFFFFFFFFFFFFFFFu;
const uint64_t kHalf = 0x8000000000000000u;
const uint64_t kQuarter = 0x4000000000000000u;
// 1601 to 1904 is 110667 days, or 9561628800 s, at 10^7 ticks of 100 ns per second.
const uint64_t kTicksBefore1904 = 95616288000000000u;
const uint64_t kTicksBefore1970 = 116444736000000000u;
// Positive, so toCount doesn't take it for an earlier error, and unlike 0 it also reveals a
// success that writes to the status.
const int32_t kUntouched = 12345;

// Takes the seconds first, as they are read, although the struct stores the fraction first.
AbsTime at(int64_t seconds, uint64_t fraction = 0) { return AbsTime{fraction, seconds}; }

// Undoes fromFileTimeTicks. Rounding to nearest matters, because most ticks have no exact fraction
// in units of 2^-64 s; status may be null.
int64_t ticksOf(const AbsTime& time, int32_t* status) {
    return time.toCount(TimeEpoch::Year1601, TimeUnit::FileTimeTick, TimeRounding::NearestEven, status);
}

::testing::AssertionResult same(const AbsTime& expected, const AbsTime& actual) {
    // Compares the fields directly, so a fault in the type's own operators can't hide a wrong
    // value.
    if (expected.seconds == actual.seconds && expected.fraction == actual.fraction) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected " << expected.seconds << " + 0x" << std::hex << expected.fraction
                                         << std::dec << " got " << actual.seconds << " + 0x" << std::hex
                                         << actual.fraction;
}

}  // namespace

// With the fraction in the low eight bytes and the seconds in the high eight, the struct has the
// layout of a little-endian 128-bit integer.
TEST(AbsTimeLayout, FractionFirstThenSeconds) {
    EXPECT_EQ(0u, offsetof(AbsTime, fraction));
    EXPECT_EQ(8u, offsetof(AbsTime, seconds));
    EXPECT_EQ(16u, sizeof(AbsTime));
}

// The range runs from -2^63 s to 2^63 - 2^-64 s. It is not symmetric: the largest value has all
// fraction bits set, the smallest has none.
TEST(AbsTimeLayout, ExtremeValues) {
    EXPECT_TRUE(same(at(INT64_MIN, 0), AbsTime::Smallest));
    EXPECT_TRUE(same(at(INT64_MAX, kAll), AbsTime::Largest));
}

TEST(AbsTimeOrder, FollowsThe128BitNumber) {
    // Strictly ascending.
    const AbsTime ascending[] = {
        AbsTime::Smallest, at(INT64_MIN, 1), at(-2, kAll), at(-1, 0), at(-1, 0xC000000000000000u),
        at(0, 0),          at(0, 1),         at(0, kAll),  at(1, 0),  at(INT64_MAX, 0),
        AbsTime::Largest,
    };
    const size_t count = sizeof(ascending) / sizeof(ascending[0]);
    // Every pair is taken in both orders and each value with itself, so position in the list alone
    // decides what the six operators must return. The pair (-2, kAll) before (-1, 0) fails if the
    // fraction is subtracted from negative seconds or compared first.
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < count; ++j) {
            const AbsTime& a = ascending[i];
            const AbsTime& b = ascending[j];
            EXPECT_EQ(i == j, a == b) << i << " " << j;
            EXPECT_EQ(i != j, a != b) << i << " " << j;
            EXPECT_EQ(i < j, a < b) << i << " " << j;
            EXPECT_EQ(i <= j, a <= b) << i << " " << j;
            EXPECT_EQ(i > j, a > b) << i << " " << j;
            EXPECT_EQ(i >= j, a >= b) << i << " " << j;
        }
    }
}

TEST(AbsTimeFromFileTime, EpochOfTheTypeIsZero) {
    EXPECT_TRUE(same(at(0, 0), AbsTime::fromFileTimeTicks(kTicksBefore1904)));
}

// File times before 1904 must come out negative, so the subtraction of the epoch can't stay
// unsigned.
TEST(AbsTimeFromFileTime, FileTimeZeroIs1601) { EXPECT_TRUE(same(at(-9561628800, 0), AbsTime::fromFileTimeTicks(0))); }

TEST(AbsTimeFromFileTime, OneTickAfterTheEpoch) {
    const AbsTime time = AbsTime::fromFileTimeTicks(kTicksBefore1904 + 1);
    EXPECT_EQ(0, time.seconds);
    // 1e-7 s in units of 2^-64, up to the rounding of the double 1e-7.
    EXPECT_NEAR(1e-7 * 18446744073709551616.0, static_cast<double>(time.fraction), 1.0);
    // 2^64 / 10^7 is not whole, so the stored fraction is slightly off one tick; the way back has
    // to round it to exactly one.
    int32_t status = kUntouched;
    EXPECT_EQ(static_cast<int64_t>(kTicksBefore1904 + 1), ticksOf(time, &status));
    EXPECT_EQ(kUntouched, status);
}

// Minus one tick is stored as -1 s plus 0.9999999 s, not as 0 s with a negative part.
TEST(AbsTimeFromFileTime, OneTickBeforeTheEpochCountsUpFromTheSecondBelow) {
    const AbsTime time = AbsTime::fromFileTimeTicks(kTicksBefore1904 - 1);
    EXPECT_EQ(-1, time.seconds);
    // Doubles just below 2^64 are 2048 apart, so the tolerance is two such steps.
    EXPECT_NEAR((1.0 - 1e-7) * 18446744073709551616.0, static_cast<double>(time.fraction), 4096.0);
    EXPECT_EQ(static_cast<int64_t>(kTicksBefore1904 - 1), ticksOf(time, nullptr));
}

// 2500000 ticks are 0.25 s, and -0.25 is -1 + 0.75, with 0.75 * 2^64 = 0xC000000000000000.
TEST(AbsTimeFromFileTime, QuarterSecondBeforeTheEpoch) {
    const AbsTime time = AbsTime::fromFileTimeTicks(kTicksBefore1904 - 2500000);
    EXPECT_TRUE(same(at(-1, 0xC000000000000000u), time));
    EXPECT_TRUE(time < at(0, 0));
}

// The two halves differ, so swapping them would give another time.
TEST(AbsTimeFromFileTime, StructAndTicksAgree) {
    FILETIME fileTime;
    fileTime.dwHighDateTime = 0x01D9ABCD;
    fileTime.dwLowDateTime = 0x12345678;
    EXPECT_TRUE(same(AbsTime::fromFileTimeTicks(0x01D9ABCD12345678u), AbsTime::fromFileTime(fileTime)));
}

TEST(AbsTimeFromFileTime, UnixEpoch) {
    const AbsTime time = AbsTime::fromFileTimeTicks(kTicksBefore1970);
    // 1904 to 1970 is 24107 days, or 2082844800 s. Later tests add this number to a time so that
    // its count from 1970 reads as the value they started with.
    EXPECT_TRUE(same(at(2082844800, 0), time));
    EXPECT_EQ(0, time.toCount(TimeEpoch::Year1970, TimeUnit::Second, TimeRounding::NearestEven));
}

TEST(AbsTimeFromFileTime, TicksRoundTrip) {
    // Covers both sides of a full second, both sides of 1904 and the largest tick that a signed
    // count can hold.
    const uint64_t ticks[] = {
        0,
        1,
        9999999,
        10000000,
        kTicksBefore1904 - 10000001,
        kTicksBefore1904 - 1,
        kTicksBefore1904,
        kTicksBefore1904 + 1,
        kTicksBefore1970,
        kTicksBefore1970 + 1234567,
        0x7FFFFFFFFFFFFFFFu,
    };
    for (uint64_t tick : ticks) {
        int32_t status = kUntouched;
        EXPECT_EQ(static_cast<int64_t>(tick), ticksOf(AbsTime::fromFileTimeTicks(tick), &status)) << tick;
        EXPECT_EQ(kUntouched, status) << tick;
    }
    // The fixed seed gives the same ticks on each run, so a failure can be repeated.
    std::mt19937_64 random(1601);
    for (int i = 0; i < 20000; ++i) {
        // A shift of 1 to 63 keeps the tick below 2^63, where the signed count can hold it, and
        // spreads the samples over small and large sizes.
        const uint64_t tick = random() >> (1 + random() % 63);
        ASSERT_EQ(static_cast<int64_t>(tick), ticksOf(AbsTime::fromFileTimeTicks(tick), nullptr)) << tick;
    }
}

// Ticks are unsigned on the way in: 2^64 - 1 must land far in the future, not just before 1601.
// AbsTime can hold it, but the signed 64-bit tick count can't, so only the way back reports an
// error.
TEST(AbsTimeFromFileTime, TicksBeyondTheSignedRangeStayPositive) {
    const AbsTime time = AbsTime::fromFileTimeTicks(kAll);
    EXPECT_TRUE(time > AbsTime::fromFileTimeTicks(0x7FFFFFFFFFFFFFFFu));
    EXPECT_EQ(static_cast<int64_t>((kAll - kTicksBefore1904) / 10000000), time.seconds);
    int32_t status = 0;
    ticksOf(time, &status);
    EXPECT_EQ(kTimeStatusOutOfRange, status);
}

TEST(AbsTimeNow, LiesBetweenTwoSystemReadings) {
    FILETIME before, after;
    GetSystemTimeAsFileTime(&before);
    const AbsTime now = AbsTime::now();
    GetSystemTimeAsFileTime(&after);
    // The bounds are inclusive, since the system clock moves in steps and all three readings may
    // be equal.
    EXPECT_TRUE(AbsTime::fromFileTime(before) <= now);
    EXPECT_TRUE(now <= AbsTime::fromFileTime(after));
}

TEST(AbsTimeFromDouble, ExactValues) {
    struct Case {
        double value;
        AbsTime expected;
    };
    // Negative values show the borrow: -1.5 is -2 + 0.5, and -2^-64 is -1 with all fraction bits
    // set. 2^63 - 1024 is the largest double below 2^63, so it is the last one to convert without
    // being held at the end. -2^63 is exactly Smallest, while 1e300 lies outside and is held at
    // Largest.
    const Case cases[] = {
        {0.0, at(0)},
        {-0.0, at(0)},
        {1.5, at(1, kHalf)},
        {-0.25, at(-1, 0xC000000000000000u)},
        {-1.5, at(-2, kHalf)},
        {0x1p-64, at(0, 1)},
        {-0x1p-64, at(-1, kAll)},
        {0x1p62, at(0x4000000000000000)},
        {0x1p63 - 1024.0, at(INT64_MAX - 1023)},
        {-0x1p63, AbsTime::Smallest},
        {1e300, AbsTime::Largest},
        {-1e300, AbsTime::Smallest},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same(c.expected, AbsTime::fromDouble(c.value))) << c.value;
    }
}

// Bits below 2^-64 are cut from the magnitude before the sign is applied. So -1.5 * 2^-64 becomes
// -2^-64, where rounding down would give -2^-63, and a value and its negative stay mirror images.
TEST(AbsTimeFromDouble, TruncatesTheMagnitudeBelow2ToMinus64) {
    EXPECT_TRUE(same(at(0, 0), AbsTime::fromDouble(0x1p-65)));
    EXPECT_TRUE(same(at(0, 0), AbsTime::fromDouble(-0x1p-65)));
    EXPECT_TRUE(same(at(0, 1), AbsTime::fromDouble(0x1.8p-64)));
    EXPECT_TRUE(same(at(-1, kAll), AbsTime::fromDouble(-0x1.8p-64)));
    // 2^-13 + 2^-65 keeps 2^-13 only.
    EXPECT_TRUE(same(at(0, uint64_t(1) << 51), AbsTime::fromDouble(0x1.0000000000001p-13)));
    // The unsigned subtraction wraps to 2^64 - 2^51, the fraction that stands 2^-13 s below the
    // next full second.
    EXPECT_TRUE(same(at(-1, 0 - (uint64_t(1) << 51)), AbsTime::fromDouble(-0x1.0000000000001p-13)));
    // One exponent higher, the last bit of the double is 2^-64, the lowest the fraction holds, so
    // it is kept.
    EXPECT_TRUE(same(at(0, (uint64_t(1) << 52) + 1), AbsTime::fromDouble(0x1.0000000000001p-12)));
}

TEST(AbsTimeFromDouble, InfinitiesAndNaNsByTheirSign) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(same(AbsTime::Largest, AbsTime::fromDouble(infinity)));
    EXPECT_TRUE(same(AbsTime::Smallest, AbsTime::fromDouble(-infinity)));
    // A NaN compares false with everything, so only its sign bit can choose the end; copysign sets
    // that bit explicitly.
    EXPECT_TRUE(same(AbsTime::Largest, AbsTime::fromDouble(std::copysign(nan, 1.0))));
    EXPECT_TRUE(same(AbsTime::Smallest, AbsTime::fromDouble(std::copysign(nan, -1.0))));
}

TEST(AbsTimeFromDouble, TwoDoublesAddExactly) {
    EXPECT_TRUE(same(at(5, kQuarter), AbsTime::fromDoubles(5.0, 0.25)));
    // The parts may differ in sign: -1 + 0.75 is -0.25, stored as -1 s and three quarters.
    EXPECT_TRUE(same(at(-1, 0xC000000000000000u), AbsTime::fromDoubles(-1.0, 0.75)));
    // 2^60 + 2^-64 has no double, but the two-part sum is exact.
    EXPECT_TRUE(same(at(int64_t(1) << 60, 1), AbsTime::fromDoubles(0x1p60, 0x1p-64)));
    EXPECT_TRUE(same(AbsTime::Largest, AbsTime::fromDoubles(std::numeric_limits<double>::infinity(), 0.0)));
}

TEST(AbsTimeFromDouble, SumOutsideTheRangeIsHeldAtTheEnds) {
    // Each part fits alone, but the sum 2^63 is just past the top and must not wrap to a negative
    // time.
    EXPECT_TRUE(same(AbsTime::Largest, AbsTime::fromDoubles(0x1p62, 0x1p62)));
    // Twice -2^62 is exactly Smallest and still fits. The extra 1024, one step of the doubles
    // there, is what takes the sum out of range.
    EXPECT_TRUE(same(AbsTime::Smallest, AbsTime::fromDoubles(-0x1p62, -0x1p62 - 0x1p10)));
    // Infinity already converts to Largest, and adding a second to that must not wrap.
    EXPECT_TRUE(same(AbsTime::Largest, AbsTime::fromDoubles(std::numeric_limits<double>::infinity(), 1.0)));
}

TEST(AbsTimeToDouble, Values) {
    EXPECT_EQ(1.5, at(1, kHalf).toDouble());
    EXPECT_EQ(-0.25, at(-1, 0xC000000000000000u).toDouble());
    EXPECT_EQ(0x1p-64, at(0, 1).toDouble());
    EXPECT_EQ(-0x1p-64, at(-1, kAll).toDouble());
    EXPECT_EQ(-0x1p63, AbsTime::Smallest.toDouble());
    // Largest needs 127 bits and a double has 53, so it rounds up to 2^63, a value just outside
    // the type's own range.
    EXPECT_EQ(0x1p63, AbsTime::Largest.toDouble());
    EXPECT_EQ(0.0, at(0).toDouble());
}

TEST(AbsTimeToDouble, AddsTheLowestPartsFirst) {
    // 2^53 + 1.5: from the top, 2^53 + 1 is a tie that rounds to 2^53 and the
    // half is lost; from the bottom, 1.5 is added at once and rounds up.
    EXPECT_EQ(0x1p53 + 2.0, at((int64_t(1) << 53) + 1, kHalf).toDouble());
    // The mirror case: -2^53 - 2 + 0.5 is -2^53 - 1.5, and with doubles 2 apart there it rounds to
    // -2^53 - 2.
    EXPECT_EQ(-0x1p53 - 2.0, at(-(int64_t(1) << 53) - 2, kHalf).toDouble());
}

// From 2^-11 upwards the last of a double's 53 bits is worth at least 2^-63, so the fraction loses
// nothing, and below 2^62 the seconds fit. Within these bounds the way there and back must be
// exact, not just close.
TEST(AbsTimeToDouble, RoundTripsDoublesItCanHold) {
    std::mt19937_64 random(1904);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    for (int i = 0; i < 20000; ++i) {
        const int exponent = static_cast<int>(random() % 73) - 11;  // 2^-11 .. 2^61
        const double value = std::ldexp(mantissa(random), exponent) * ((random() & 1) != 0 ? -1.0 : 1.0);
        ASSERT_EQ(value, AbsTime::fromDouble(value).toDouble()) << value;
    }
}

// The result is the distance above the second below, so -0.25 gives 0.75. It stays under 1: a
// fraction whose double comes within epsilon, 2^-52, of 1 gives 0 instead.
TEST(AbsTimeFractionalSecond, Values) {
    struct Case {
        AbsTime time;
        double expected;
    };
    const Case cases[] = {
        {at(5, kHalf), 0.5},
        {at(5, 0), 0.0},
        {at(-1, 0xC000000000000000u), 0.75},
        {at(5, kAll), 0.0},                           // the double would be 1
        {at(5, 0xFFFFFFFFFFFFF800u), 0.0},            // 1 - 2^-53, within epsilon of 1
        {at(5, 0xFFFFFFFFFFFFF000u), 0.0},            // 1 - 2^-52, exactly epsilon from 1
        {at(5, 0xFFFFFFFFFFFFE000u), 1.0 - 0x1p-51},  // farther than epsilon
        {at(5, 1), 0x1p-64},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.time.fractionalSecond()) << std::hex << c.time.fraction;
    }
}

TEST(AbsTimeToCount, RoundingModes) {
    struct Case {
        double seconds;
        TimeRounding rounding;
        int64_t expected;
    };
    // The halves tell the modes apart: 2.5 goes to 2 and 3.5 to 4 under NearestEven, while -2.5
    // goes to -3 only under TowardNegative. The quarters are no ties and show that NearestEven
    // looks at the distance first. Whole values must not move in a directed mode.
    const Case cases[] = {
        {2.5, TimeRounding::NearestEven, 2},      {2.5, TimeRounding::TowardZero, 2},
        {2.5, TimeRounding::TowardPositive, 3},   {2.5, TimeRounding::TowardNegative, 2},
        {-2.5, TimeRounding::NearestEven, -2},    {-2.5, TimeRounding::TowardZero, -2},
        {-2.5, TimeRounding::TowardPositive, -2}, {-2.5, TimeRounding::TowardNegative, -3},
        {3.5, TimeRounding::NearestEven, 4},      {-3.5, TimeRounding::NearestEven, -4},
        {2.25, TimeRounding::NearestEven, 2},     {2.75, TimeRounding::NearestEven, 3},
        {-2.25, TimeRounding::NearestEven, -2},   {-2.75, TimeRounding::NearestEven, -3},
        {-2.75, TimeRounding::TowardZero, -2},    {-2.25, TimeRounding::TowardPositive, -2},
        {2.0, TimeRounding::TowardPositive, 2},   {-2.0, TimeRounding::TowardZero, -2},
        {-0.5, TimeRounding::NearestEven, 0},     {0.5, TimeRounding::NearestEven, 0},
    };
    // Counted from 1904 by shifting the time back by the 1970 offset.
    for (const Case& c : cases) {
        AbsTime time = AbsTime::fromDouble(c.seconds);
        // Adding whole seconds leaves the fraction alone, so the tie in the input is still an
        // exact tie.
        time.seconds += 2082844800;
        int32_t status = kUntouched;
        EXPECT_EQ(c.expected, time.toCount(TimeEpoch::Year1970, TimeUnit::Second, c.rounding, &status))
            << c.seconds << " mode " << static_cast<int>(c.rounding);
        // Dropping a fraction is normal rounding and not an error.
        EXPECT_EQ(kUntouched, status);
    }
}

TEST(AbsTimeToCount, MinutesTieToEven) {
    struct Case {
        int64_t seconds;
        TimeRounding rounding;
        int64_t minutes;
    };
    // For units longer than a second the remainder of the division decides: 90 s is 1.5 minutes
    // and goes to 2, 150 s is 2.5 and also goes to 2, and 30 s is 0.5 and goes to 0. The directed
    // modes are tried one second either side of a full minute.
    const Case cases[] = {
        {90, TimeRounding::NearestEven, 2},    {150, TimeRounding::NearestEven, 2},
        {30, TimeRounding::NearestEven, 0},    {-90, TimeRounding::NearestEven, -2},
        {89, TimeRounding::TowardZero, 1},     {-89, TimeRounding::TowardZero, -1},
        {61, TimeRounding::TowardPositive, 2}, {-61, TimeRounding::TowardNegative, -2},
    };
    for (const Case& c : cases) {
        AbsTime time = at(c.seconds + 2082844800);
        EXPECT_EQ(c.minutes, time.toCount(TimeEpoch::Year1970, TimeUnit::Minute, c.rounding)) << c.seconds;
    }
}

TEST(AbsTimeToCount, EveryUnit) {
    struct Case {
        TimeUnit unit;
        AbsTime time;
        int64_t expected;
    };
    // 1.5 is exact in binary and its attosecond count, 1.5 * 10^18, still fits in 64 bits, so one
    // time serves all units up to the second.
    const AbsTime oneAndAHalf = at(1, kHalf);
    // 0.1 has no exact double, so its 100 ms depend on rounding. The hours are ties, 5.5 to 6 and
    // 4.5 to 4. The days lie one second either side of half a day: 43199 s over three days stays
    // at 3, and 43201 s beyond minus three goes to -4.
    const Case cases[] = {
        {TimeUnit::Attosecond, oneAndAHalf, 1500000000000000000},
        {TimeUnit::Femtosecond, oneAndAHalf, 1500000000000000},
        {TimeUnit::Picosecond, oneAndAHalf, 1500000000000},
        {TimeUnit::Nanosecond, oneAndAHalf, 1500000000},
        {TimeUnit::FileTimeTick, oneAndAHalf, 15000000},
        {TimeUnit::Microsecond, oneAndAHalf, 1500000},
        {TimeUnit::Millisecond, oneAndAHalf, 1500},
        {TimeUnit::Millisecond, AbsTime::fromDouble(0.1), 100},
        {TimeUnit::Second, oneAndAHalf, 2},
        {TimeUnit::Minute, at(7 * 60 + 29), 7},
        {TimeUnit::Hour, at(5 * 3600 + 1800), 6},
        {TimeUnit::Hour, at(4 * 3600 + 1800), 4},
        {TimeUnit::Day, at(3 * 86400 + 43199), 3},
        {TimeUnit::Day, at(-3 * 86400 - 43201), -4},
    };
    // Year 1970 with the offset taken back out, so the values read as given.
    for (const Case& c : cases) {
        AbsTime time = c.time;
        time.seconds += 2082844800;
        int32_t status = kUntouched;
        EXPECT_EQ(c.expected, time.toCount(TimeEpoch::Year1970, c.unit, TimeRounding::NearestEven, &status))
            << std::hex << static_cast<uint32_t>(c.unit);
        EXPECT_EQ(kUntouched, status);
    }
}

TEST(AbsTimeToCount, Epochs) {
    const AbsTime zero = at(0);
    // 60052752000 s are 695055 days: 584388 from year 1 to 1601 and 110667 from there to 1904.
    // Epochs before 1904 add to the count and 1970 takes away from it.
    EXPECT_EQ(60052752000, zero.toCount(TimeEpoch::Year1, TimeUnit::Second, TimeRounding::NearestEven));
    EXPECT_EQ(9561628800, zero.toCount(TimeEpoch::Year1601, TimeUnit::Second, TimeRounding::NearestEven));
    EXPECT_EQ(-2082844800, zero.toCount(TimeEpoch::Year1970, TimeUnit::Second, TimeRounding::NearestEven));
    // 0001-01-01 to 1601-01-01 is 584388 days.
    EXPECT_EQ(584388,
              AbsTime::fromFileTimeTicks(0).toCount(TimeEpoch::Year1, TimeUnit::Day, TimeRounding::NearestEven));
}

// An unknown unit is reported, yet the count still comes back in seconds: the epoch and the
// rounding are applied, so 7.5 s toward zero gives 7.
TEST(AbsTimeToCount, UnknownUnitIsReportedAndLeavesSeconds) {
    const uint32_t notUnits[] = {0x36CAD7C1, 0x36CAD7B6, 0x36CAD7B8, 0x36CAD7C4, 0x36CAD7CE, 0x36CAD7D0, 0};
    for (uint32_t identifier : notUnits) {
        int32_t status = 0;
        const int64_t count =
            at(2082844800 + 7, kHalf)
                .toCount(TimeEpoch::Year1970, static_cast<TimeUnit>(identifier), TimeRounding::TowardZero, &status);
        EXPECT_EQ(kTimeStatusInvalidArgument, status) << std::hex << identifier;
        EXPECT_EQ(7, count) << std::hex << identifier;
    }
}

// With an unknown epoch no offset is applied, so 42 s after the start of 1904 remains 42. The year
// 1904 itself is in the list: the type's own zero is not an epoch that toCount accepts.
TEST(AbsTimeToCount, UnknownEpochIsReportedAndAddsNothing) {
    for (int32_t year : {0, 1900, 1904, 2000, -1}) {
        int32_t status = 0;
        EXPECT_EQ(42,
                  at(42).toCount(static_cast<TimeEpoch>(year), TimeUnit::Second, TimeRounding::NearestEven, &status));
        EXPECT_EQ(kTimeStatusInvalidArgument, status) << year;
    }
}

// -3 + 0.5 is -2.5 s, which is -2082844802.5 s from 1970. The count must be -2082844802, so an
// unknown mode doesn't round down to the next lower second.
TEST(AbsTimeToCount, UnknownRoundingIsReported) {
    for (int32_t mode : {0, 5, -1}) {
        int32_t status = 0;
        EXPECT_EQ(
            -2, at(-3, kHalf).toCount(TimeEpoch::Year1970, TimeUnit::Second, static_cast<TimeRounding>(mode), &status) +
                    2082844800);
        EXPECT_EQ(kTimeStatusInvalidArgument, status) << mode;
    }
}

TEST(AbsTimeToCount, FirstErrorStays) {
    // A negative status counts as an error reported earlier, so one status word can pass through
    // several calls and be read at the end.
    int32_t status = -1;
    at(0).toCount(static_cast<TimeEpoch>(7), TimeUnit::Second, TimeRounding::NearestEven, &status);
    EXPECT_EQ(-1, status);
    status = kUntouched;  // positive values are not errors and get replaced
    at(0).toCount(static_cast<TimeEpoch>(7), TimeUnit::Second, TimeRounding::NearestEven, &status);
    EXPECT_EQ(kTimeStatusInvalidArgument, status);
    // Unknown epoch first, then a count that overflows: the first error is kept.
    status = 0;
    // This time in nanoseconds would give kTimeStatusOutOfRange on its own, which shows that the
    // first error is also kept within a single call.
    AbsTime::Largest.toCount(static_cast<TimeEpoch>(7), TimeUnit::Nanosecond, TimeRounding::NearestEven, &status);
    EXPECT_EQ(kTimeStatusInvalidArgument, status);
    // Without a status word nothing is reported, and nothing breaks.
    EXPECT_EQ(3, at(3).toCount(static_cast<TimeEpoch>(7), static_cast<TimeUnit>(1), static_cast<TimeRounding>(9)));
}

TEST(AbsTimeToCount, CountsLeavingThe64BitRange) {
    struct Case {
        AbsTime time;
        TimeEpoch epoch;
        TimeUnit unit;
        TimeRounding rounding;
    };
    // (2^63 - 0.5) ms since 1970: the rounding up is what leaves the range.
    AbsTime justBelowTheTopInMilliseconds =
        AbsTime::fromInt128(velmor::lumo::int128::divide(velmor::lumo::Int128{kHalf, INT64_MAX}, 1000));
    // Int128{kHalf, INT64_MAX} is 2^63 - 0.5; divided by 1000 it is a time in seconds whose
    // millisecond count is that number, and the shift makes it count from 1970.
    justBelowTheTopInMilliseconds.seconds += 2082844800;
    // The range can be left at different steps. Largest from 1601 and Smallest from 1970 overflow
    // when the epoch is applied, even in seconds. Others fit until the unit is multiplied in: 10 s
    // are 10^19 attoseconds, and the limit is about 9.22 * 10^18.
    const Case cases[] = {
        {AbsTime::Largest, TimeEpoch::Year1970, TimeUnit::Nanosecond, TimeRounding::NearestEven},
        {AbsTime::Smallest, TimeEpoch::Year1601, TimeUnit::Millisecond, TimeRounding::NearestEven},
        {AbsTime::Largest, TimeEpoch::Year1601, TimeUnit::Second, TimeRounding::NearestEven},
        {AbsTime::Smallest, TimeEpoch::Year1970, TimeUnit::Second, TimeRounding::NearestEven},
        {justBelowTheTopInMilliseconds, TimeEpoch::Year1970, TimeUnit::Millisecond, TimeRounding::TowardPositive},
        {at(2082844800 + 10), TimeEpoch::Year1970, TimeUnit::Attosecond, TimeRounding::NearestEven},
        {at(2082844800 - 10), TimeEpoch::Year1970, TimeUnit::Attosecond, TimeRounding::NearestEven},
    };
    for (const Case& c : cases) {
        int32_t status = 0;
        // Only the status is checked; this test fixes no value for a count that doesn't fit.
        c.time.toCount(c.epoch, c.unit, c.rounding, &status);
        EXPECT_EQ(kTimeStatusOutOfRange, status) << c.time.seconds << " " << std::hex << static_cast<uint32_t>(c.unit);
    }
}

TEST(AbsTimeToCount, CountsAtTheEdgeOfThe64BitRange) {
    AbsTime justBelowTheTopInMilliseconds =
        AbsTime::fromInt128(velmor::lumo::int128::divide(velmor::lumo::Int128{kHalf, INT64_MAX}, 1000));
    justBelowTheTopInMilliseconds.seconds += 2082844800;
    // One status serves all five calls. Success leaves it alone and an error would stay in it, so
    // the single check at the end covers them all.
    int32_t status = kUntouched;
    EXPECT_EQ(
        9000000000000000000,
        at(2082844800 + 9).toCount(TimeEpoch::Year1970, TimeUnit::Attosecond, TimeRounding::NearestEven, &status));
    EXPECT_EQ(
        -9000000000000000000,
        at(2082844800 - 9).toCount(TimeEpoch::Year1970, TimeUnit::Attosecond, TimeRounding::NearestEven, &status));
    // The same time that overflows when rounded up gives exactly INT64_MAX when rounded down, so
    // the range check has to follow the rounding.
    EXPECT_EQ(INT64_MAX, justBelowTheTopInMilliseconds.toCount(TimeEpoch::Year1970, TimeUnit::Millisecond,
                                                               TimeRounding::TowardNegative, &status));
    // Moving the epoch toward the middle of the range keeps both ends countable: 1970 lowers
    // Largest, and below, 1601 raises Smallest.
    EXPECT_EQ(INT64_MAX - 2082844800,
              AbsTime::Largest.toCount(TimeEpoch::Year1970, TimeUnit::Second, TimeRounding::TowardNegative, &status));
    EXPECT_EQ(INT64_MIN + 9561628800,
              AbsTime::Smallest.toCount(TimeEpoch::Year1601, TimeUnit::Second, TimeRounding::NearestEven, &status));
    EXPECT_EQ(kUntouched, status);
}
