/*
 * Checks 32-bit arithmetic and integer casts that throw OutOfRange where plain C++ would wrap or
 * truncate. Each group pairs values that still fit with values just past the limit, so a check
 * that is off by one fails on one side or the other.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "velmor/lumo/NumericCast.h"
#include "velmor/lumo/SafeInteger.h"
#include "velmor/lumo/exception/OutOfRange.h"

using velmor::lumo::NumericCast;
using velmor::lumo::SafeInteger;
using velmor::lumo::exception::OutOfRange;

TEST(SafeInteger, AddAtTheLimit) {
    EXPECT_EQ(0xFFFFFFFFu, SafeInteger::add(0xFFFFFFFEu, 1));
    EXPECT_EQ(0xFFFFFFFFu, SafeInteger::add(0, 0xFFFFFFFFu));
    EXPECT_THROW(SafeInteger::add(0xFFFFFFFFu, 1), OutOfRange);
    // The sum is 0x100000000, which would wrap to 0.
    EXPECT_THROW(SafeInteger::add(0x80000000u, 0x80000000u), OutOfRange);
}

TEST(SafeInteger, MultiplyAtTheLimit) {
    // 0xFFFF * 0x10001 is 65535 * 65537 = 0xFFFFFFFF, the largest value, and itself does not
    // overflow.
    EXPECT_EQ(0xFFFFFFFFu, SafeInteger::multiply(0xFFFFu * 0x10001u, 1));
    EXPECT_EQ(0xFFFFFFFEu, SafeInteger::multiply(0x7FFFFFFFu, 2));
    // A zero factor must give 0; an overflow check that divides by a factor has to allow for it.
    EXPECT_EQ(0u, SafeInteger::multiply(0xFFFFFFFFu, 0));
    EXPECT_THROW(SafeInteger::multiply(0x10000u, 0x10000u), OutOfRange);
    EXPECT_THROW(SafeInteger::multiply(0x80000000u, 2), OutOfRange);
}

TEST(SafeInteger, TwiceAtTheLimit) {
    EXPECT_EQ(0xFFFFFFFEu, SafeInteger::twice(0x7FFFFFFFu));
    EXPECT_EQ(0u, SafeInteger::twice(0));
    EXPECT_THROW(SafeInteger::twice(0x80000000u), OutOfRange);
}

TEST(NumericCast, UnsignedNarrowing) {
    EXPECT_EQ(0xFFFFFFFFu, NumericCast<uint32_t>(uint64_t{0xFFFFFFFFu}));
    // One past the largest value; a plain cast would give 0.
    EXPECT_THROW(NumericCast<uint32_t>(uint64_t{0x100000000ull}), OutOfRange);
    EXPECT_EQ(5u, NumericCast<uint32_t>(size_t{5}));
}

TEST(NumericCast, SignedNarrowing) {
    EXPECT_EQ(INT32_MAX, NumericCast<int32_t>(int64_t{0x7FFFFFFF}));
    // The LL suffix makes the literal a signed 64-bit value before the minus is applied, so this
    // really is -2147483648.
    EXPECT_EQ(INT32_MIN, NumericCast<int32_t>(int64_t{-0x80000000LL}));
    EXPECT_THROW(NumericCast<int32_t>(int64_t{0x80000000LL}), OutOfRange);
    EXPECT_THROW(NumericCast<int32_t>(int64_t{-0x80000001LL}), OutOfRange);
    const char text[8] = {};
    // A pointer difference is a ptrdiff_t, whose width depends on the platform; the negative
    // result must survive the cast.
    EXPECT_EQ(-8, NumericCast<int32_t>(text - (text + 8)));
}

TEST(NumericCast, AcrossSignedness) {
    // A plain cast would turn -1 into 0xFFFFFFFF.
    EXPECT_THROW(NumericCast<uint32_t>(int64_t{-1}), OutOfRange);
    EXPECT_EQ(7u, NumericCast<uint32_t>(ptrdiff_t{7}));
    EXPECT_THROW(NumericCast<int32_t>(uint32_t{0x80000000u}), OutOfRange);
    EXPECT_EQ(INT32_MAX, NumericCast<int32_t>(uint32_t{0x7FFFFFFFu}));
    EXPECT_THROW(NumericCast<uint32_t>(int32_t{-5}), OutOfRange);
    // Widening with a change of sign: the value must not be sign-extended to 0xFFFFFFFF80000000.
    EXPECT_EQ(uint64_t{0x80000000u}, NumericCast<uint64_t>(int64_t{0x80000000LL}));
}
