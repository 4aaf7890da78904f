#pragma once
// 128-bit integer arithmetic on two 64-bit halves.
//
// One portable implementation for every compiler (MSVC has no native 128-bit
// type), so the results are the same wherever the library is built.

#include <cstdint>

namespace velmor::lumo {

struct UInt128 {
    uint64_t low;
    uint64_t high;
};

// Two's complement; the high half carries the sign.
struct Int128 {
    uint64_t low;
    int64_t high;
};

inline bool operator==(UInt128 a, UInt128 b) { return a.low == b.low && a.high == b.high; }
inline bool operator!=(UInt128 a, UInt128 b) { return !(a == b); }
inline bool operator<(UInt128 a, UInt128 b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }
inline bool operator==(Int128 a, Int128 b) { return a.low == b.low && a.high == b.high; }
inline bool operator!=(Int128 a, Int128 b) { return !(a == b); }
inline bool operator<(Int128 a, Int128 b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }

namespace int128 {

inline bool isNegative(Int128 value) { return value.high < 0; }

inline UInt128 toUnsigned(Int128 value) { return UInt128{value.low, static_cast<uint64_t>(value.high)}; }

// Reinterprets the bits; no range check.
inline Int128 toSigned(UInt128 value) {
    // Conversion of an out-of-range unsigned value to signed is only
    // well-defined from C++20 on, so build the negative value explicitly.
    const int64_t high = value.high <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(value.high)
                                                                        : -static_cast<int64_t>(~value.high) - 1;
    return Int128{value.low, high};
}

// Wrapping sum and difference (modulo 2^128).
UInt128 add(UInt128 a, UInt128 b);
UInt128 subtract(UInt128 a, UInt128 b);
Int128 add(Int128 a, Int128 b);
// Two's complement negation; the most negative value stays itself.
UInt128 negate(UInt128 value);
Int128 negate(Int128 value);

// Sum with overflow detection: false (and sum untouched) when a + b leaves the
// signed 128-bit range.
bool addChecked(Int128 a, Int128 b, Int128& sum);

// |value| as an unsigned number; exact for the most negative value too.
UInt128 magnitude(Int128 value);

// The signed value with the given magnitude and sign; false when it does not
// fit (magnitudes above 2^127, or 2^127 itself for a positive sign).
bool fromMagnitude(UInt128 magnitude, bool negative, Int128& result);

// Full 128-bit product of two 64-bit numbers.
UInt128 multiply(uint64_t a, uint64_t b);

// Shifts by 0 to 127 bits; larger counts give 0.
UInt128 shiftLeft(UInt128 value, unsigned count);
UInt128 shiftRight(UInt128 value, unsigned count);

// Product of two unsigned fixed-point numbers with 64 fractional bits: the
// exact product keeps 64 fractional bits, rounded half away from zero (one is
// added in the last place when the highest bit cut off is set). False when the
// result needs more than 128 bits.
bool multiplyFixed(UInt128 a, UInt128 b, UInt128& product);

// Signed fixed-point product, worked on the magnitudes and then given the sign,
// so halves round away from zero. False when the result leaves the signed range.
bool multiplyFixed(Int128 a, Int128 b, Int128& product);

// Quotient truncated toward zero; divisor must not be 0.
UInt128 divide(UInt128 dividend, uint64_t divisor, uint64_t* remainder = nullptr);

// Signed quotient on the magnitudes, truncated toward zero; it always fits.
// Dividing a fixed-point value by an integer keeps its 64 fractional bits.
// Divisor must not be 0.
Int128 divide(Int128 dividend, uint64_t divisor);

}  // namespace int128
}  // namespace velmor::lumo
