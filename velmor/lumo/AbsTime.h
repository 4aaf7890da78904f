#pragma once
// Absolute time: a signed 128-bit fixed-point count of seconds since
// 1904-01-01 00:00:00 UTC with 64 fractional bits.

#include <cstdint>

#include <windows.h>

#include "velmor/lumo/Int128.h"

namespace velmor::lumo {

// Epochs that counts can be given from, named by their year.
enum class TimeEpoch : int32_t {
    Year1 = 1,        // 0001-01-01 00:00:00 UTC, proleptic Gregorian
    Year1601 = 1601,  // Windows file time
    Year1970 = 1970,  // C-library time
};

// Units of a count; values in between that are not listed are not units.
enum class TimeUnit : uint32_t {
    Attosecond = 0x36CAD7B7,
    Femtosecond = 0x36CAD7BA,
    Picosecond = 0x36CAD7BD,
    Nanosecond = 0x36CAD7C0,
    FileTimeTick = 0x36CAD7C2,  // 100 ns
    Microsecond = 0x36CAD7C3,
    Millisecond = 0x36CAD7C6,
    Second = 0x36CAD7C9,
    Minute = 0x36CAD7CB,
    Hour = 0x36CAD7CD,
    Day = 0x36CAD7CF,
};

enum class TimeRounding : int32_t {
    NearestEven = 1,
    TowardZero = 2,
    TowardPositive = 3,
    TowardNegative = 4,
};

// Status words of AbsTime::toCount.
const int32_t kTimeStatusInvalidArgument = -50003;  // epoch, unit or rounding not known
const int32_t kTimeStatusOutOfRange = -50175;       // the count leaves the 64-bit range

struct AbsTime {
    uint64_t fraction;  // units of 2^-64 s above the whole second below
    int64_t seconds;    // whole seconds since the epoch, two's complement with fraction

    // The smallest value also stands for "no time".
    static const AbsTime Smallest;
    static const AbsTime Largest;

    static AbsTime now();
    static AbsTime fromFileTime(const FILETIME& fileTime);
    // 100-ns ticks since 1601-01-01 UTC.
    static AbsTime fromFileTimeTicks(uint64_t ticks);
    // Exact value, magnitude truncated to a multiple of 2^-64. Infinities and
    // NaNs go to Largest or Smallest by their sign, as do magnitudes of 2^63 or
    // more that the type cannot hold.
    static AbsTime fromDouble(double seconds);
    // The exact sum of both converted values, held at Largest or Smallest when
    // it leaves the range.
    static AbsTime fromDoubles(double wholeSeconds, double fractionalSeconds);

    static AbsTime fromInt128(Int128 value) { return AbsTime{value.low, value.high}; }
    Int128 toInt128() const { return Int128{fraction, seconds}; }

    double toDouble() const;
    // The fraction in [0, 1); values that would round to 1 give 0.
    double fractionalSecond() const;

    // Count of `unit` since `epoch`, rounded by `rounding`. Problems go to
    // *status (when given) unless it already holds an error, so the first
    // error stays; on kTimeStatusOutOfRange the count is not meaningful.
    int64_t toCount(TimeEpoch epoch, TimeUnit unit, TimeRounding rounding, int32_t* status = nullptr) const;
};

inline bool operator==(const AbsTime& a, const AbsTime& b) {
    return a.seconds == b.seconds && a.fraction == b.fraction;
}
inline bool operator!=(const AbsTime& a, const AbsTime& b) { return !(a == b); }
inline bool operator<(const AbsTime& a, const AbsTime& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.fraction < b.fraction;
}
inline bool operator>(const AbsTime& a, const AbsTime& b) { return b < a; }
inline bool operator<=(const AbsTime& a, const AbsTime& b) { return !(b < a); }
inline bool operator>=(const AbsTime& a, const AbsTime& b) { return !(a < b); }

}  // namespace velmor::lumo
