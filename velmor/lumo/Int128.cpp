/*
 * Does 128-bit integer and fixed-point arithmetic on pairs of 64-bit halves, passing carries and
 * borrows between them by hand. Signed add and negate run the unsigned versions on the same bits,
 * while signed multiply and divide work on magnitudes and put the sign back through fromMagnitude.
 * The fixed-point product gathers four partial products in a 256-bit accumulator before it rounds.
 * Functions returning bool write their output only on success, and no state is kept between calls.
 */
#include "velmor/lumo/Int128.h"

namespace velmor::lumo::int128 {

namespace {

const uint64_t kLow32 = 0xFFFFFFFFu;

// Adds a 128-bit value into a little-endian 256-bit accumulator at limb `at`.
void accumulate(uint64_t (&limbs)[4], UInt128 value, unsigned at) {
    uint64_t carry = 0;
    // Runs past the two limbs of value so that a carry can ripple to the top. A carry out of limb
    // 3 would be lost, but the product of two 128-bit numbers stays below 2^256.
    for (unsigned i = at; i < 4; ++i) {
        const uint64_t part = i == at ? value.low : (i == at + 1 ? value.high : 0);
        const uint64_t partial = limbs[i] + part;
        const uint64_t total = partial + carry;
        // At most one of the two additions wraps.
        carry = (partial < part ? 1 : 0) + (total < carry ? 1 : 0);
        limbs[i] = total;
    }
}

}  // namespace

UInt128 add(UInt128 a, UInt128 b) {
    UInt128 sum;
    sum.low = a.low + b.low;
    // An unsigned sum has wrapped exactly when it is smaller than an operand: 2^64 - 1 plus 1
    // gives low 0, so 1 moves into the high half.
    sum.high = a.high + b.high + (sum.low < a.low ? 1 : 0);
    return sum;
}

UInt128 subtract(UInt128 a, UInt128 b) {
    UInt128 difference;
    difference.low = a.low - b.low;
    difference.high = a.high - b.high - (a.low < b.low ? 1 : 0);
    return difference;
}

Int128 add(Int128 a, Int128 b) { return toSigned(add(toUnsigned(a), toUnsigned(b))); }

UInt128 negate(UInt128 value) { return subtract(UInt128{0, 0}, value); }

Int128 negate(Int128 value) { return toSigned(negate(toUnsigned(value))); }

bool addChecked(Int128 a, Int128 b, Int128& sum) {
    const Int128 result = add(a, b);
    // Overflow exactly when both operands share a sign that the result lacks.
    if (isNegative(a) == isNegative(b) && isNegative(result) != isNegative(a)) {
        return false;
    }
    sum = result;
    return true;
}

UInt128 magnitude(Int128 value) { return isNegative(value) ? negate(toUnsigned(value)) : toUnsigned(value); }

bool fromMagnitude(UInt128 magnitude, bool negative, Int128& result) {
    const uint64_t signBit = 0x8000000000000000u;
    // The only magnitude accepted with its top bit set is 2^127 with a negative sign; negating it
    // gives the same bits, which are the most negative value.
    if (magnitude.high > signBit || (magnitude.high == signBit && (magnitude.low != 0 || !negative))) {
        return false;
    }
    result = toSigned(negative ? negate(magnitude) : magnitude);
    return true;
}

UInt128 multiply(uint64_t a, uint64_t b) {
    // Splits both factors into 32-bit halves so that each partial product fits 64 bits. For a = b
    // = 2^32 + 1 all four are 1, middle is 2, and the result is high 1, low 2^33 + 1.
    const uint64_t a0 = a & kLow32, a1 = a >> 32;
    const uint64_t b0 = b & kLow32, b1 = b >> 32;
    const uint64_t p00 = a0 * b0;
    const uint64_t p01 = a0 * b1;
    const uint64_t p10 = a1 * b0;
    const uint64_t p11 = a1 * b1;
    // At most 3 * (2^32 - 1): no overflow.
    const uint64_t middle = (p00 >> 32) + (p01 & kLow32) + (p10 & kLow32);
    UInt128 product;
    product.low = (middle << 32) | (p00 & kLow32);
    product.high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
    return product;
}

UInt128 shiftLeft(UInt128 value, unsigned count) {
    // Zero needs its own exit: the last line would otherwise shift by 64, which is undefined for a
    // 64-bit operand. The branch for 64 and above keeps its shift count under 64 in the same way.
    if (count == 0) {
        return value;
    }
    if (count >= 128) {
        return UInt128{0, 0};
    }
    if (count >= 64) {
        return UInt128{0, value.low << (count - 64)};
    }
    return UInt128{value.low << count, (value.high << count) | (value.low >> (64 - count))};
}

UInt128 shiftRight(UInt128 value, unsigned count) {
    if (count == 0) {
        return value;
    }
    if (count >= 128) {
        return UInt128{0, 0};
    }
    if (count >= 64) {
        return UInt128{value.high >> (count - 64), 0};
    }
    return UInt128{(value.low >> count) | (value.high << (64 - count)), value.high >> count};
}

bool multiplyFixed(UInt128 a, UInt128 b, UInt128& product) {
    uint64_t limbs[4] = {0, 0, 0, 0};
    accumulate(limbs, multiply(a.low, b.low), 0);
    accumulate(limbs, multiply(a.low, b.high), 1);
    accumulate(limbs, multiply(a.high, b.low), 1);
    accumulate(limbs, multiply(a.high, b.high), 2);
    // The exact product has 128 fractional bits; keep 64 of them.
    UInt128 result{limbs[1], limbs[2]};
    uint64_t overflow = limbs[3];
    // Rounds on the highest bit dropped: 2^-64 times 0.5 leaves only that bit set and becomes
    // 2^-64. Rounding up an all-ones result wraps it to zero, which has to count as overflow too.
    if ((limbs[0] >> 63) != 0) {
        result = add(result, UInt128{1, 0});
        if (result.low == 0 && result.high == 0) {
            overflow = 1;
        }
    }
    if (overflow != 0) {
        return false;
    }
    product = result;
    return true;
}

bool multiplyFixed(Int128 a, Int128 b, Int128& product) {
    UInt128 unsignedProduct;
    if (!multiplyFixed(magnitude(a), magnitude(b), unsignedProduct)) {
        return false;
    }
    return fromMagnitude(unsignedProduct, isNegative(a) != isNegative(b), product);
}

UInt128 divide(UInt128 dividend, uint64_t divisor, uint64_t* remainder) {
    UInt128 quotient{0, 0};
    uint64_t rest = 0;
    if (divisor <= kLow32) {
        // Schoolbook division by 32-bit digits; rest < divisor keeps each step in 64 bits.
        const uint64_t digits[4] = {dividend.high >> 32, dividend.high & kLow32, dividend.low >> 32,
                                    dividend.low & kLow32};
        uint64_t quotientDigits[4];
        // Since rest < divisor, every quotient digit is below 2^32 and the digits join without
        // overlapping. Dividing high 1, low 0 by 60 gives the digits 0, 0, 71582788 and
        // 1145324612, with 16 left over.
        for (int i = 0; i < 4; ++i) {
            const uint64_t current = (rest << 32) | digits[i];
            quotientDigits[i] = current / divisor;
            rest = current % divisor;
        }
        quotient.high = (quotientDigits[0] << 32) | quotientDigits[1];
        quotient.low = (quotientDigits[2] << 32) | quotientDigits[3];
    } else {
        // Bit by bit; a set top bit before the shift means the shifted rest is
        // at least 2^64 > divisor, and the wrapped subtraction is still exact.
        for (int bit = 127; bit >= 0; --bit) {
            const bool top = (rest >> 63) != 0;
            const uint64_t next = bit >= 64 ? (dividend.high >> (bit - 64)) & 1 : (dividend.low >> bit) & 1;
            rest = (rest << 1) | next;
            // The rest was below divisor before the shift, so it is now below twice the divisor
            // and one subtraction restores that bound.
            if (top || rest >= divisor) {
                rest -= divisor;
                if (bit >= 64) {
                    quotient.high |= uint64_t(1) << (bit - 64);
                } else {
                    quotient.low |= uint64_t(1) << bit;
                }
            }
        }
    }
    if (remainder != nullptr) {
        *remainder = rest;
    }
    return quotient;
}

Int128 divide(Int128 dividend, uint64_t divisor) {
    // Dividing the magnitude is what truncates toward zero: -7 by 2 becomes 7 by 2, then 3, then
    // -3.
    const UInt128 quotient = divide(magnitude(dividend), divisor);
    Int128 result{0, 0};
    // |quotient| <= |dividend|, so this cannot fail.
    fromMagnitude(quotient, isNegative(dividend), result);
    return result;
}

}  // namespace velmor::lumo::int128
