/*
 * Checks 128-bit arithmetic on values stored as two 64-bit halves, both as plain integers and as
 * fixed-point numbers whose low half is the fraction. Expected values are built half by half and
 * compared through same, which prints both halves when they differ. Fixed cases probe carries,
 * sign extremes, rounding and overflow; random ones then check identities such as quotient times
 * divisor plus remainder. Where the compiler has its own 128-bit type, the results are also
 * compared with that.
 */
#include "velmor/lumo/Int128.h"

#include <gtest/gtest.h>

#include <random>

using velmor::lumo::Int128;
using velmor::lumo::UInt128;
namespace int128 = velmor::lumo::int128;

namespace {

// Takes the high half first, so values read like written numbers, although the struct stores the
// low half first.
UInt128 u(uint64_t high, uint64_t low) { return UInt128{low, high}; }
// The sign lives in the high half alone, and the low half always counts upward: -1 is s(-1, kAll)
// and -2^64 is s(-1, 0).
Int128 s(int64_t high, uint64_t low) { return Int128{low, high}; }
// Fixed point with 64 fractional bits from whole seconds and 2^-64 units.
Int128 fixed(int64_t whole, uint64_t fraction = 0) { return Int128{fraction, whole}; }

const uint64_t kAll = 0xFFFFFFFFFFFFFFFFu;
const uint64_t kTop = 0x8000000000000000u;

::testing::AssertionResult same(UInt128 expected, UInt128 actual) {
    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    // Hex output shows at once which half is off and by which bits.
    return ::testing::AssertionFailure() << std::hex << "expected " << expected.high << ":" << expected.low << " got "
                                         << actual.high << ":" << actual.low;
}

::testing::AssertionResult same(Int128 expected, Int128 actual) {
    // Compares the bit patterns, so negative values are also printed as plain hex halves.
    return same(int128::toUnsigned(expected), int128::toUnsigned(actual));
}

}  // namespace

TEST(Int128, AddCarriesAndWraps) {
    EXPECT_TRUE(same(u(1, 0), int128::add(u(0, kAll), u(0, 1))));
    // The carry out of the top is dropped: unsigned sums are taken modulo 2^128.
    EXPECT_TRUE(same(u(0, 0), int128::add(u(kAll, kAll), u(0, 1))));
    EXPECT_TRUE(same(u(3, 5), int128::add(u(1, 2), u(2, 3))));
}

TEST(Int128, SubtractBorrowsAndWraps) {
    EXPECT_TRUE(same(u(0, kAll), int128::subtract(u(1, 0), u(0, 1))));
    EXPECT_TRUE(same(u(kAll, kAll), int128::subtract(u(0, 0), u(0, 1))));
}

TEST(Int128, NegateIsTwosComplement) {
    EXPECT_TRUE(same(s(-1, kAll), int128::negate(s(0, 1))));
    // With a low half of 0 the + 1 of the two's complement carries into the high half, which
    // becomes ~1 + 1 = -1. Negating each half separately would agree here but fail for s(0, 1)
    // above.
    EXPECT_TRUE(same(s(-1, 0), int128::negate(s(1, 0))));
    EXPECT_TRUE(same(s(0, 0), int128::negate(s(0, 0))));
    // The most negative value has no positive counterpart.
    EXPECT_TRUE(same(s(INT64_MIN, 0), int128::negate(s(INT64_MIN, 0))));
}

TEST(Int128, ToSignedKeepsBits) {
    EXPECT_EQ(INT64_MIN, int128::toSigned(u(kTop, 0)).high);
    EXPECT_EQ(-1, int128::toSigned(u(kAll, 7)).high);
    EXPECT_EQ(7u, int128::toSigned(u(kAll, 7)).low);
}

TEST(Int128, MagnitudeOfExtremes) {
    // The result has to be unsigned, because 2^127 is one more than the largest signed value.
    EXPECT_TRUE(same(u(kTop, 0), int128::magnitude(s(INT64_MIN, 0))));
    EXPECT_TRUE(same(u(0, 1), int128::magnitude(s(-1, kAll))));
    EXPECT_TRUE(same(u(INT64_MAX, kAll), int128::magnitude(s(INT64_MAX, kAll))));
}

TEST(Int128, FromMagnitudeRejectsWhatDoesNotFit) {
    Int128 result = s(42, 42);
    // 2^127 fits only as a negative number; one more, as in u(kTop, 1), does not fit with either
    // sign.
    EXPECT_TRUE(int128::fromMagnitude(u(kTop, 0), true, result));
    EXPECT_TRUE(same(s(INT64_MIN, 0), result));
    // Set again because the successful call above has overwritten it, and the check after the two
    // failures needs a known value.
    result = s(42, 42);
    EXPECT_FALSE(int128::fromMagnitude(u(kTop, 0), false, result));
    EXPECT_FALSE(int128::fromMagnitude(u(kTop, 1), true, result));
    EXPECT_TRUE(same(s(42, 42), result)) << "a failed conversion leaves the target alone";
    EXPECT_TRUE(int128::fromMagnitude(u(INT64_MAX, kAll), false, result));
    EXPECT_TRUE(same(s(INT64_MAX, kAll), result));
    // Zero with the negative flag is still plain zero and no error.
    EXPECT_TRUE(int128::fromMagnitude(u(0, 0), true, result));
    EXPECT_TRUE(same(s(0, 0), result));
}

TEST(Int128, AddCheckedDetectsOverflow) {
    struct Case {
        Int128 a, b;
        bool fits;
    };
    // Overflow needs two operands of the same sign, so the extremes with mixed signs fit. In the
    // last row only the low half overflows, which is an ordinary carry: 2^65 - 1 + 1 = 2^65.
    const Case cases[] = {
        {s(INT64_MAX, kAll), s(0, 1), false},
        {s(INT64_MIN, 0), s(-1, kAll), false},
        {s(INT64_MAX, kAll), s(-1, kAll), true},
        {s(INT64_MIN, 0), s(INT64_MAX, kAll), true},
        {s(1, kAll), s(0, 1), true},
    };
    for (const Case& c : cases) {
        Int128 sum = s(42, 42);
        EXPECT_EQ(c.fits, int128::addChecked(c.a, c.b, sum)) << c.a.high << " + " << c.b.high;
        if (c.fits) {
            EXPECT_TRUE(same(int128::add(c.a, c.b), sum));
        } else {
            // An overflow must leave the target as it was, not holding the wrapped sum.
            EXPECT_TRUE(same(s(42, 42), sum));
        }
    }
}

TEST(Int128, ShiftsAcrossTheHalves) {
    EXPECT_TRUE(same(u(1, 0), int128::shiftLeft(u(0, 1), 64)));
    EXPECT_TRUE(same(u(kTop, 0), int128::shiftLeft(u(0, 1), 127)));
    // Shifting out all bits gives 0. The count needs handling of its own, since C++ leaves a shift
    // by the full width of a type or more undefined.
    EXPECT_TRUE(same(u(0, 0), int128::shiftLeft(u(0, 1), 128)));
    // The eight set bits move to positions 60 to 67, so four end up in each half.
    EXPECT_TRUE(same(u(0xF, 0xF000000000000000u), int128::shiftLeft(u(0, 0xFF), 60)));
    EXPECT_TRUE(same(u(0, 0xFF), int128::shiftRight(u(0xF, 0xF000000000000000u), 60)));
    EXPECT_TRUE(same(u(0, 1), int128::shiftRight(u(kTop, 0), 127)));
    // Zero is an edge case: moving bits between the halves by 64 - count would shift a 64-bit
    // value by 64, which is undefined.
    EXPECT_TRUE(same(u(3, 4), int128::shiftRight(u(3, 4), 0)));
}

TEST(Int128, Multiply64By64) {
    struct Case {
        uint64_t a, b;
        UInt128 product;
    };
    // The largest product is (2^64 - 1)^2 = 2^128 - 2^65 + 1, which has a high half of 2^64 - 2
    // and a low half of 1. The rows around 2^32 exercise the carries between 32-bit partial
    // products.
    const Case cases[] = {
        {0, kAll, u(0, 0)},
        {kAll, 1, u(0, kAll)},
        {kAll, kAll, u(0xFFFFFFFFFFFFFFFEu, 1)},
        {0x100000000u, 0x100000000u, u(1, 0)},
        {kTop, 2, u(1, 0)},
        {0xFFFFFFFFu, 0xFFFFFFFFu, u(0, 0xFFFFFFFE00000001u)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same(c.product, int128::multiply(c.a, c.b))) << std::hex << c.a << " * " << c.b;
        EXPECT_TRUE(same(c.product, int128::multiply(c.b, c.a)));
    }
}

TEST(Int128, MultiplyFixedExactProducts) {
    Int128 product{};
    ASSERT_TRUE(int128::multiplyFixed(fixed(1, kTop), fixed(1, kTop), product));  // 1.5 * 1.5
    EXPECT_TRUE(same(fixed(2, 0x4000000000000000u), product));
    // The fraction is added to the whole part even for negative numbers: -0.5 is -1 + 0.5 and -1.5
    // is -2 + 0.5.
    ASSERT_TRUE(int128::multiplyFixed(fixed(-1, kTop), fixed(3), product));  // -0.5 * 3
    EXPECT_TRUE(same(fixed(-2, kTop), product));                             // -1.5
    ASSERT_TRUE(int128::multiplyFixed(fixed(-3), fixed(-4), product));
    EXPECT_TRUE(same(fixed(12), product));
    // The magnitude 2^63 is allowed only because the result is negative, so the range check has to
    // know the sign.
    ASSERT_TRUE(int128::multiplyFixed(fixed(INT64_MIN), fixed(1), product));
    EXPECT_TRUE(same(fixed(INT64_MIN), product));
}

TEST(Int128, MultiplyFixedRoundsHalvesAwayFromZero) {
    struct Case {
        Int128 a, b, product;
    };
    const Int128 half = fixed(0, kTop);
    const Int128 quarter = fixed(0, 0x4000000000000000u);
    // One ulp is 2^-64. The first row separates this rule from rounding to even, which would turn
    // 0.5 ulp into 0. In the negative rows fixed(-1, kAll) is -1 ulp and fixed(-1, kAll - 2) is -3
    // ulp, and they must mirror the positive ones.
    const Case cases[] = {
        {fixed(0, 1), half, fixed(0, 1)},                  // 0.5 ulp up
        {fixed(0, 3), half, fixed(0, 2)},                  // 1.5 ulp up, not to even
        {fixed(0, 1), quarter, fixed(0, 0)},               // 0.25 ulp down
        {fixed(0, 3), quarter, fixed(0, 1)},               // 0.75 ulp up
        {fixed(-1, kAll), half, fixed(-1, kAll)},          // -0.5 ulp away from zero
        {fixed(-1, kAll - 2), half, fixed(-1, kAll - 1)},  // -1.5 ulp to -2 ulp
        {fixed(-1, kAll), quarter, fixed(0, 0)},           // -0.25 ulp to zero
    };
    for (const Case& c : cases) {
        Int128 product{};
        ASSERT_TRUE(int128::multiplyFixed(c.a, c.b, product));
        EXPECT_TRUE(same(c.product, product)) << c.a.high << ":" << c.a.low;
    }
}

TEST(Int128, MultiplyFixedReportsOverflow) {
    Int128 product = fixed(42);
    EXPECT_FALSE(int128::multiplyFixed(fixed(0x4000000000000000), fixed(2), product));  // 2^63
    // The product is +2^63, one above the largest whole part, although both factors are valid.
    EXPECT_FALSE(int128::multiplyFixed(fixed(INT64_MIN), fixed(-1), product));
    EXPECT_FALSE(int128::multiplyFixed(fixed(INT64_MAX), fixed(INT64_MAX), product));
    // None of the three failed calls may touch the target.
    EXPECT_TRUE(same(fixed(42), product));
    EXPECT_TRUE(int128::multiplyFixed(fixed(-0x4000000000000000), fixed(2), product));  // -2^63 fits
    EXPECT_TRUE(same(fixed(INT64_MIN), product));
    // Rounding that carries out of the top is an overflow too.
    UInt128 unsignedProduct{};
    EXPECT_FALSE(int128::multiplyFixed(u(kAll, kAll), u(1, kTop), unsignedProduct));
    EXPECT_TRUE(int128::multiplyFixed(u(kAll, kAll), u(1, 0), unsignedProduct));
    EXPECT_TRUE(same(u(kAll, kAll), unsignedProduct));
}

TEST(Int128, DivideByNarrowAndWideDivisors) {
    struct Case {
        UInt128 dividend;
        uint64_t divisor;
        UInt128 quotient;
        uint64_t remainder;
    };
    // The divisors lie on both sides of 2^32, and some quotients need both halves. In the last row
    // 2^127 + 5 = 2^63 * (2^64 - 1) + 2^63 + 5, so the remainder itself is larger than 2^63.
    const Case cases[] = {
        {u(0, 100), 7, u(0, 14), 2},           {u(1, 0), 2, u(0, kTop), 0},
        {u(kAll, kAll), 1, u(kAll, kAll), 0},  {u(kAll, kAll), 0xFFFFFFFFu, u(0x100000001u, 0x100000001u), 0},
        {u(kAll, kAll), kAll, u(1, 1), 0},     {u(1, 0), 0x100000000u, u(0, 0x100000000u), 0},
        {u(0, kAll), kTop, u(0, 1), kTop - 1}, {u(kTop, 5), kAll, u(0, kTop), kTop + 5},
    };
    for (const Case& c : cases) {
        // Preset to a value that no row expects, so a remainder that is never written is noticed.
        uint64_t remainder = 42;
        EXPECT_TRUE(same(c.quotient, int128::divide(c.dividend, c.divisor, &remainder))) << std::hex << c.divisor;
        EXPECT_EQ(c.remainder, remainder) << std::hex << c.divisor;
    }
}

TEST(Int128, SignedDivideTruncatesTowardZero) {
    // -90 s / 60 = -1.5 exactly; -1 ulp / 60 truncates to 0.
    EXPECT_TRUE(same(fixed(-2, kTop), int128::divide(fixed(-90), 60)));
    // Rounding down would give -1 ulp here; truncation gives 0.
    EXPECT_TRUE(same(fixed(0, 0), int128::divide(fixed(-1, kAll), 60)));
    // 2^64 - 1 is 60 * 0x0444444444444444 + 15, and the 15 is dropped. The next check divides the
    // negated value and must give exactly the negated quotient, written out in two's complement.
    EXPECT_TRUE(same(fixed(0, 0x0444444444444444u), int128::divide(fixed(0, kAll), 60)));
    EXPECT_TRUE(same(fixed(-1, ~uint64_t(0x0444444444444444u) + 1), int128::divide(fixed(-1, 1), 60)));
    EXPECT_TRUE(same(fixed(INT64_MIN), int128::divide(fixed(INT64_MIN), 1)));
}

// Identities that hold for every input, checked on random numbers.
TEST(Int128, RandomIdentities) {
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 random(20260101);
    for (int i = 0; i < 20000; ++i) {
        // The random shift spreads b over all bit lengths, so small divisors turn up as well as
        // large ones. It can also leave b at 0, hence the check before dividing.
        const uint64_t a = random(), b = random() >> (random() % 64);
        const UInt128 product = int128::multiply(a, b);
        if (b != 0) {
            uint64_t remainder = 1;
            EXPECT_TRUE(same(u(0, a), int128::divide(product, b, &remainder)));
            EXPECT_EQ(0u, remainder);
        }
        const UInt128 x = u(random(), random());
        // Setting the lowest bit keeps the divisor from being 0.
        const uint64_t divisor = (random() >> (random() % 64)) | 1;
        uint64_t remainder = 0;
        const UInt128 quotient = int128::divide(x, divisor, &remainder);
        EXPECT_LT(remainder, divisor);
        // quotient * divisor + remainder == x
        const UInt128 low = int128::multiply(quotient.low, divisor);
        const UInt128 high = int128::multiply(quotient.high, divisor);
        // quotient.high * divisor is at most the high half of x, so it has to fit into 64 bits;
        // only then may the next step move its low half up by 64 bits.
        EXPECT_EQ(0u, high.high);
        const UInt128 back = int128::add(int128::add(low, u(high.low, 0)), u(0, remainder));
        EXPECT_TRUE(same(x, back));
        const UInt128 y = u(random(), random());
        // Holds even when the sum wraps, because subtracting wraps back by the same amount.
        EXPECT_TRUE(same(x, int128::subtract(int128::add(x, y), y)));
    }
}

#if defined(__SIZEOF_INT128__)
// Where the compiler has a native 128-bit type, compare against it.
TEST(Int128, MatchesNative128BitArithmetic) {
    // The prefix keeps strict compiler settings from complaining about the non-standard type.
    __extension__ typedef unsigned __int128 Native;
    auto native = [](UInt128 v) { return (static_cast<Native>(v.high) << 64) | v.low; };
    std::mt19937_64 random(4711);
    for (int i = 0; i < 20000; ++i) {
        const uint64_t a = random(), b = random();
        EXPECT_TRUE(native(int128::multiply(a, b)) == static_cast<Native>(a) * b);
        // The shifted high half makes quotients of one and of two halves both occur.
        const UInt128 x = u(random() >> (random() % 64), random());
        const uint64_t divisor = (random() >> (random() % 64)) | 1;
        uint64_t remainder = 0;
        const UInt128 quotient = int128::divide(x, divisor, &remainder);
        EXPECT_TRUE(native(quotient) == native(x) / divisor);
        EXPECT_EQ(static_cast<uint64_t>(native(x) % divisor), remainder);
        // Fixed-point product of values below 2^32 s: the 192-bit product fits the native type after a shift.
        const UInt128 f = u(random() >> 32, random()), g = u(random() >> 40, random());
        UInt128 product{};
        ASSERT_TRUE(int128::multiplyFixed(f, g, product));
        const Native lowParts = static_cast<Native>(f.low) * g.low;
        // Adds the four partial products in units of 2^-64. Only the product of the two fractions
        // reaches below one unit: its upper half counts in full and its bit 63, worth half a unit,
        // rounds up.
        const Native exact = (static_cast<Native>(f.high) * g.high << 64) + static_cast<Native>(f.high) * g.low +
                             static_cast<Native>(f.low) * g.high + (lowParts >> 64) +
                             ((lowParts >> 63) & 1);  // half away from zero
        EXPECT_TRUE(native(product) == exact);
    }
}
#endif
