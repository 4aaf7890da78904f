/*
 * Compares the date and time formats read from the system with the user's locale pictures, fetched
 * here separately and passed through TranslateLocalePicture. The expected text follows the
 * machine's regional settings, so no fixed format is assumed.
 */
#include "velmor/lumo/osdep/GetSystemDateFormat.h"
#include "velmor/lumo/osdep/GetSystemTimeFormat.h"
#include "velmor/lumo/osdep/TranslateLocalePicture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace osdep = velmor::lumo::osdep;

namespace {

std::wstring str(const velmor::lumo::String& text) { return std::wstring(text.text(), text.length()); }

// The picture as the system gives it, widened the same way.
std::wstring translatedUserPicture(LCTYPE type) {
    char picture[512];
    // GetLocaleInfoA returns 0 on failure.
    EXPECT_NE(0, GetLocaleInfoA(LOCALE_USER_DEFAULT, type, picture, sizeof(picture)));
    return str(osdep::TranslateLocalePicture(velmor::lumo::String(picture).text()));
}

}  // namespace

TEST(SystemFormat, DateFormatIsTheUserShortDatePicture) {
    const std::wstring format = str(osdep::GetSystemDateFormat());
    EXPECT_EQ(translatedUserPicture(LOCALE_SSHORTDATE), format);
    // Two empty strings would pass the comparison above, so a directive is demanded as well.
    EXPECT_NE(std::wstring::npos, format.find(L'%')) << "a short-date picture names at least one field";
}

TEST(SystemFormat, TimeFormatIsTheUserTimePicture) {
    const std::wstring format = str(osdep::GetSystemTimeFormat());
    EXPECT_EQ(translatedUserPicture(LOCALE_STIMEFORMAT), format);
    EXPECT_NE(std::wstring::npos, format.find(L'%')) << "a time picture names at least one field";
}
