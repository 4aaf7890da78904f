#pragma once
#include <cstdint>

#include "velmor/lumo/AbsTime.h"
#include "velmor/lumo/String.h"

namespace velmor::lumo::osdep {

// Zone modes of AbsTimeToString.
const int32_t kTimeZoneUtc = 0;
const int32_t kTimeZoneLocalByCRuntime = 1;  // falls back to kTimeZoneLocalBySystem; also every unknown mode
const int32_t kTimeZoneLocalBySystem = 2;

// Decimal separators of AbsTimeToString.
const uint32_t kDecimalSeparatorUser = 0;  // also every unknown value
const uint32_t kDecimalSeparatorPoint = 1;
const uint32_t kDecimalSeparatorComma = 2;

// Formats `time` with the C library's wcsftime.
//
// dateFormat, timeFormat: C-library time formats; null takes the user's
//     locale (GetSystemDateFormat, GetSystemTimeFormat), empty leaves the part out.
// fractionalDigits: 0 to 6 digits put after every seconds directive of the
//     time format; a fraction that rounds up to a whole second shows the next
//     second. 7 or more throws InvalidArgument.
// timeSuffix: appended to a non-empty time format after a space.
//
// The smallest AbsTime gives an empty text, and so does a format whose
// expansion is longer than 511 characters or that wcsftime rejects. Throws
// OutOfRange for times that have no calendar date here (before 1601, after
// 9999) and WinError when the locale cannot be read.
String AbsTimeToString(AbsTime time, const wchar_t* dateFormat, const wchar_t* timeFormat, uint32_t fractionalDigits,
                       int32_t zoneMode, bool timeFirst, const wchar_t* timeSuffix, uint32_t decimalSeparator);

}  // namespace velmor::lumo::osdep
