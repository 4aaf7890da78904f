#include "velmor/lumo/AbsTime.h"

#include <cfloat>
#include <cmath>

namespace velmor::lumo {

const AbsTime AbsTime::Smallest = {0, INT64_MIN};
const AbsTime AbsTime::Largest = {0xFFFFFFFFFFFFFFFFu, INT64_MAX};

namespace {

// File-time ticks from 1601-01-01 to 1904-01-01.
const uint64_t kTicksBefore1904 = 95616288000000000u;
const uint64_t kTicksPerSecond = 10000000;

const double kTwoTo32 = 0x1p32;
const double kTwoToMinus32 = 0x1p-32;
const double kTwoToMinus64 = 0x1p-64;
const double kTwoTo63 = 0x1p63;

void setStatus(int32_t* status, int32_t code) {
    if (status != nullptr && *status >= 0) {
        *status = code;
    }
}

// Returned with kTimeStatusOutOfRange; only the direction means anything.
int64_t saturated(bool negative) { return negative ? INT64_MIN : INT64_MAX; }

bool epochOffset(TimeEpoch epoch, int64_t& seconds) {
    switch (epoch) {
    case TimeEpoch::Year1: seconds = 60052752000; return true;
    case TimeEpoch::Year1601: seconds = 9561628800; return true;
    case TimeEpoch::Year1970: seconds = -2082844800; return true;
    }
    return false;
}

// Units finer than a second scale up by `multiplier`, coarser ones down by
// `divisor`; the second has neither.
bool unitScale(TimeUnit unit, uint64_t& multiplier, uint64_t& divisor) {
    multiplier = 1;
    divisor = 1;
    switch (unit) {
    case TimeUnit::Attosecond: multiplier = 1000000000000000000u; return true;
    case TimeUnit::Femtosecond: multiplier = 1000000000000000u; return true;
    case TimeUnit::Picosecond: multiplier = 1000000000000u; return true;
    case TimeUnit::Nanosecond: multiplier = 1000000000u; return true;
    case TimeUnit::FileTimeTick: multiplier = 10000000u; return true;
    case TimeUnit::Microsecond: multiplier = 1000000u; return true;
    case TimeUnit::Millisecond: multiplier = 1000u; return true;
    case TimeUnit::Second: return true;
    case TimeUnit::Minute: divisor = 60; return true;
    case TimeUnit::Hour: divisor = 3600; return true;
    case TimeUnit::Day: divisor = 86400; return true;
    }
    return false;
}

// Sum of the 32-bit parts from the lowest, each scaled, in that order.
double unsignedToDouble(UInt128 value) {
    double sum = static_cast<double>(value.low & 0xFFFFFFFFu) * kTwoToMinus64;
    sum += static_cast<double>(value.low >> 32) * kTwoToMinus32;
    sum += static_cast<double>(value.high & 0xFFFFFFFFu);
    sum += static_cast<double>(value.high >> 32) * kTwoTo32;
    return sum;
}

}  // namespace

AbsTime AbsTime::now() {
    FILETIME fileTime;
    GetSystemTimeAsFileTime(&fileTime);
    return fromFileTime(fileTime);
}

AbsTime AbsTime::fromFileTime(const FILETIME& fileTime) {
    return fromFileTimeTicks((static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime);
}

AbsTime AbsTime::fromFileTimeTicks(uint64_t ticks) {
    // Ticks since 1904 as a sign and a magnitude, so that every 64-bit tick
    // count converts without wrapping.
    const bool before1904 = ticks < kTicksBefore1904;
    const uint64_t distance = before1904 ? kTicksBefore1904 - ticks : ticks - kTicksBefore1904;
    const double sign = before1904 ? -1.0 : 1.0;
    // Whole seconds are below 2^41 and exact as doubles; the rest is
    // truncated toward zero like the whole seconds.
    const AbsTime whole = fromDouble(sign * static_cast<double>(distance / kTicksPerSecond));
    const AbsTime rest =
        fromDouble(sign * static_cast<double>(distance % kTicksPerSecond) / static_cast<double>(kTicksPerSecond));
    return fromInt128(int128::add(whole.toInt128(), rest.toInt128()));
}

AbsTime AbsTime::fromDouble(double seconds) {
    if (std::isnan(seconds)) {
        return std::signbit(seconds) ? Smallest : Largest;
    }
    if (seconds >= kTwoTo63) {
        return Largest;
    }
    if (seconds <= -kTwoTo63) {
        return Smallest;  // -2^63 itself is exactly Smallest
    }
    int exponent = 0;
    const double mantissa = std::frexp(std::fabs(seconds), &exponent);  // [0.5, 1) * 2^exponent
    // 53 significant bits as an integer: |seconds| = bits * 2^(exponent - 53).
    const uint64_t bits = static_cast<uint64_t>(std::ldexp(mantissa, 53));
    // In units of 2^-64 the magnitude is bits * 2^(exponent + 11); a right
    // shift drops what lies below 2^-64.
    const int shift = exponent + 11;
    const UInt128 wide{bits, 0};
    const UInt128 magnitude = shift >= 0 ? int128::shiftLeft(wide, static_cast<unsigned>(shift))
                                         : int128::shiftRight(wide, static_cast<unsigned>(-shift));
    Int128 value{0, 0};
    // |seconds| < 2^63 always fits.
    int128::fromMagnitude(magnitude, std::signbit(seconds), value);
    return fromInt128(value);
}

AbsTime AbsTime::fromDoubles(double wholeSeconds, double fractionalSeconds) {
    const Int128 whole = fromDouble(wholeSeconds).toInt128();
    const Int128 fractional = fromDouble(fractionalSeconds).toInt128();
    Int128 sum{0, 0};
    if (!int128::addChecked(whole, fractional, sum)) {
        // Both had the same sign to overflow.
        return int128::isNegative(whole) ? Smallest : Largest;
    }
    return fromInt128(sum);
}

double AbsTime::toDouble() const {
    const Int128 value = toInt128();
    const double magnitude = unsignedToDouble(int128::magnitude(value));
    return int128::isNegative(value) ? -magnitude : magnitude;
}

double AbsTime::fractionalSecond() const {
    const double value = unsignedToDouble(UInt128{fraction, 0});
    // Close enough to 1 to be shown as 1 would read as the wrong second.
    if (value >= 1.0 || 1.0 - value <= DBL_EPSILON * std::fmax(std::fabs(value), 1.0)) {
        return 0.0;
    }
    return value;
}

int64_t AbsTime::toCount(TimeEpoch epoch, TimeUnit unit, TimeRounding rounding, int32_t* status) const {
    Int128 value = toInt128();

    int64_t epochSeconds = 0;
    if (!epochOffset(epoch, epochSeconds)) {
        setStatus(status, kTimeStatusInvalidArgument);
    } else if (!int128::addChecked(value, Int128{0, epochSeconds}, value)) {
        setStatus(status, kTimeStatusOutOfRange);
        return saturated(epochSeconds < 0);
    }

    uint64_t multiplier = 1;
    uint64_t divisor = 1;
    if (!unitScale(unit, multiplier, divisor)) {
        setStatus(status, kTimeStatusInvalidArgument);
    } else if (multiplier != 1) {
        if (!int128::multiplyFixed(value, Int128{0, static_cast<int64_t>(multiplier)}, value)) {
            setStatus(status, kTimeStatusOutOfRange);
            return saturated(int128::isNegative(value));  // value is left unscaled
        }
    } else if (divisor != 1) {
        value = int128::divide(value, divisor);
    }

    // The high half is the floor of the fixed-point value, the low half what lies above it.
    const int64_t floor = value.high;
    const uint64_t above = value.low;
    const uint64_t half = 0x8000000000000000u;
    bool up = false;
    switch (rounding) {
    case TimeRounding::NearestEven: up = above > half || (above == half && (floor & 1) != 0); break;
    case TimeRounding::TowardZero: up = floor < 0 && above != 0; break;
    case TimeRounding::TowardPositive: up = above != 0; break;
    case TimeRounding::TowardNegative: break;
    default:
        setStatus(status, kTimeStatusInvalidArgument);
        up = floor < 0 && above != 0;  // the integer part, toward zero
        break;
    }
    if (up) {
        if (floor == INT64_MAX) {
            setStatus(status, kTimeStatusOutOfRange);
            return INT64_MAX;
        }
        return floor + 1;
    }
    return floor;
}

}  // namespace velmor::lumo
