/*
 * Renders a time by building one wcsftime format from a date part and a time part and expanding it
 * once. Fraction digits are written into the format as plain text beforehand, since wcsftime has
 * no directive for them. That step may move the time on to the next second, so it has to run
 * before the time is split into calendar fields. The fields come from the C library or from the
 * Windows file-time calls, depending on the zone mode, and the Windows path also serves as the
 * fallback.
 */
#include "velmor/lumo/osdep/AbsTimeToString.h"

#include <ctime>
#include <cwchar>

#include <windows.h>

#include "velmor/lumo/exception/InvalidArgument.h"
#include "velmor/lumo/exception/OutOfRange.h"
#include "velmor/lumo/exception/Throw.h"
#include "velmor/lumo/osdep/GetSystemDateFormat.h"
#include "velmor/lumo/osdep/GetSystemTimeFormat.h"
#include "velmor/lumo/osdep/QuietInvalidParameterScope.h"
#include "velmor/lumo/osdep/WinError.h"

namespace velmor::lumo::osdep {

namespace {

using exception::InvalidArgument;
using exception::OutOfRange;

const uint32_t kMaximumFractionalDigits = 6;
// Counts the terminating NUL, so at most 511 characters of text fit.
const size_t kResultBufferLength = 512;

String decimalSeparatorText(uint32_t mode) {
    if (mode == kDecimalSeparatorPoint) {
        return String(L".");
    }
    if (mode == kDecimalSeparatorComma) {
        return String(L",");
    }
    // The call writes a terminating NUL too, so four bytes are left for the separator; a longer
    // one makes the call fail and throws.
    char separator[5];
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, sizeof(separator)) == 0) {
        LUMO_THROW(WinError());
    }
    return String(separator);
}

// The separator and the digits that follow every seconds directive; a fraction
// that rounds up to a whole second moves `time` on to that second.
String fractionText(AbsTime& time, uint32_t digits, uint32_t separatorMode) {
    double scale = 1.0;
    for (uint32_t i = 0; i < digits; ++i) {
        scale *= 10.0;
    }
    // Adding a half and cutting off later rounds half up. With 3 digits, 0.1234 gives 123.9 and
    // shows 123, while 0.9996 gives 1000.1, which reaches the scale and carries into the seconds.
    double scaled = time.fractionalSecond() * scale + 0.5;
    if (scaled >= scale) {
        // Adding one to the largest second count would overflow a signed integer.
        if (time.seconds == INT64_MAX) {
            LUMO_THROW(OutOfRange());
        }
        // The next whole second exactly: a fraction kept here could round up
        // once more on the way to file-time ticks.
        time.seconds += 1;
        time.fraction = 0;
        scaled = 0.0;
    }
    uint32_t value = static_cast<uint32_t>(scaled);  // below 10^6
    // Large enough because AbsTimeToString rejects more than six digits before it gets here.
    wchar_t number[kMaximumFractionalDigits];
    // Filled from the right so that leading zeros stay: 45 with 3 digits becomes "045".
    for (uint32_t i = digits; i > 0; --i) {
        number[i - 1] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    }
    String text = decimalSeparatorText(separatorMode);
    text.append(String(number, digits));
    return text;
}

// Puts `text` after every seconds directive ("%S", "%#S"). Directives are read
// as wcsftime reads them, so "%%S" (a percent sign and an S) gets nothing.
String withFractionAfterSeconds(const String& format, const String& text) {
    String result;
    const uint32_t length = format.length();
    uint32_t i = 0;
    while (i < length) {
        const wchar_t ch = format[i];
        // A percent sign at the very end starts no directive and is copied as it is.
        if (ch != L'%' || i + 1 >= length) {
            result.append(1, ch);
            ++i;
            continue;
        }
        // The whole directive is consumed at once. In "%%S" the two percent signs go together, and
        // the S is then copied as an ordinary character.
        uint32_t directiveLength = 2;
        if (format[i + 1] == L'#' && i + 2 < length) {
            directiveLength = 3;
        }
        result.append(String(format.text() + i, directiveLength));
        if (format[i + directiveLength - 1] == L'S') {
            result.append(text);
        }
        i += directiveLength;
    }
    return result;
}

// File-time ticks are 100 ns steps since 1601. A negative count is refused here because toFileTime
// would turn it into a huge unsigned value.
int64_t fileTimeTicks(const AbsTime& time) {
    int32_t status = 0;
    const int64_t ticks = time.toCount(TimeEpoch::Year1601, TimeUnit::FileTimeTick, TimeRounding::NearestEven, &status);
    if (status < 0 || ticks < 0) {
        LUMO_THROW(OutOfRange());
    }
    return ticks;
}

FILETIME toFileTime(int64_t ticks) {
    FILETIME fileTime;
    fileTime.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
    fileTime.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return fileTime;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Milliseconds are dropped; the daylight-saving flag is unknown.
std::tm toCalendarFields(const SYSTEMTIME& systemTime) {
    static const int daysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int year = systemTime.wYear;
    // wcsftime has no four-digit year beyond this.
    if (year > 9999 || systemTime.wMonth < 1 || systemTime.wMonth > 12) {
        LUMO_THROW(OutOfRange());
    }
    std::tm fields{};
    fields.tm_sec = systemTime.wSecond;
    fields.tm_min = systemTime.wMinute;
    fields.tm_hour = systemTime.wHour;
    fields.tm_mday = systemTime.wDay;
    // std::tm counts months from 0 and years from 1900, while SYSTEMTIME holds both as written.
    fields.tm_mon = systemTime.wMonth - 1;
    fields.tm_year = year - 1900;
    fields.tm_wday = systemTime.wDayOfWeek;
    // Day of the year from 0, with the leap day added only after February: 1 March 2024 gives 0 +
    // 59 + 1 = 60, and 1 March 2023 gives 59.
    fields.tm_yday = systemTime.wDay - 1 + daysBeforeMonth[systemTime.wMonth - 1] +
                     (systemTime.wMonth > 2 && isLeapYear(year) ? 1 : 0);
    fields.tm_isdst = -1;
    return fields;
}

// The local conversion applies the daylight-saving state in force now, not the one of the given
// date, so its hour can differ from the C library's result for a date in the other half of the
// year.
std::tm systemCalendarFields(const AbsTime& time, bool local) {
    FILETIME fileTime = toFileTime(fileTimeTicks(time));
    if (local) {
        FILETIME localTime;
        if (!FileTimeToLocalFileTime(&fileTime, &localTime)) {
            LUMO_THROW(OutOfRange());
        }
        fileTime = localTime;
    }
    SYSTEMTIME systemTime;
    if (!FileTimeToSystemTime(&fileTime, &systemTime)) {
        LUMO_THROW(OutOfRange());
    }
    return toCalendarFields(systemTime);
}

std::tm calendarFields(const AbsTime& time, int32_t zoneMode, uint32_t fractionalDigits) {
    if (zoneMode == kTimeZoneUtc) {
        return systemCalendarFields(time, false);
    }
    if (zoneMode == kTimeZoneLocalBySystem) {
        return systemCalendarFields(time, true);
    }
    // With fractional digits shown, the seconds must be the ones below the time.
    const TimeRounding rounding = fractionalDigits == 0 ? TimeRounding::NearestEven : TimeRounding::TowardZero;
    // A count that toCount cannot deliver skips the C library and goes straight to the system
    // conversion below.
    int32_t status = 0;
    const __time64_t seconds = time.toCount(TimeEpoch::Year1970, TimeUnit::Second, rounding, &status);
    if (status >= 0) {
        std::tm fields{};
        int failed;
        {
            // Without this scope, a second count that _localtime64_s refuses would reach the
            // invalid-parameter handler instead of returning an error that leads to the fallback.
            QuietInvalidParameterScope quiet;
            failed = _localtime64_s(&fields, &seconds);
        }
        if (failed == 0) {
            return fields;
        }
    }
    // Outside the C library's range (before 1970, after 3000).
    return systemCalendarFields(time, true);
}

}  // namespace

String AbsTimeToString(AbsTime time, const wchar_t* dateFormat, const wchar_t* timeFormat, uint32_t fractionalDigits,
                       int32_t zoneMode, bool timeFirst, const wchar_t* timeSuffix, uint32_t decimalSeparator) {
    // Checked before anything else, so too many digits throw even for the smallest time.
    if (fractionalDigits > kMaximumFractionalDigits) {
        LUMO_THROW(InvalidArgument());
    }
    if (time == AbsTime::Smallest) {
        return String();
    }
    const String datePart = dateFormat != nullptr ? String(dateFormat) : GetSystemDateFormat();
    String timePart = timeFormat != nullptr ? String(timeFormat) : GetSystemTimeFormat();
    // The suffix joins the format before the fraction is inserted, so directives in it are
    // expanded too, and a seconds directive there also gets the fraction.
    if (timeSuffix != nullptr && *timeSuffix != L'\0' && !timePart.isEmpty()) {
        timePart.append(L" ");
        timePart.append(timeSuffix);
    }
    if (fractionalDigits != 0 && !timePart.isEmpty()) {
        // fractionText takes the time by reference and may advance it: 59.9996 s with 3 digits
        // becomes second 0 of the next minute followed by zeros. The calendar fields must
        // therefore be computed after this.
        timePart = withFractionAfterSeconds(timePart, fractionText(time, fractionalDigits, decimalSeparator));
    }

    String format = timeFirst ? timePart : datePart;
    const String& second = timeFirst ? datePart : timePart;
    // The space goes in only between two non-empty parts, so a part left out leaves no stray
    // blank.
    if (!format.isEmpty() && !second.isEmpty()) {
        format.append(L" ");
    }
    format.append(second);

    const std::tm fields = calendarFields(time, zoneMode, fractionalDigits);

    wchar_t buffer[kResultBufferLength];
    size_t written;
    {
        // A result that does not fit, or a format that wcsftime rejects,
        // gives 0 here instead of the process's invalid-parameter handler.
        QuietInvalidParameterScope quiet;
        written = std::wcsftime(buffer, kResultBufferLength, format.text(), &fields);
    }
    // The length is passed explicitly because the buffer's contents are unspecified after a
    // failure; a count of 0 then gives an empty text.
    return String(buffer, static_cast<uint32_t>(written));
}

}  // namespace velmor::lumo::osdep
