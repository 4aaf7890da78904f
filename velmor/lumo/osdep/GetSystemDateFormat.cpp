#include "velmor/lumo/osdep/GetSystemDateFormat.h"

#include <windows.h>

#include "velmor/lumo/exception/Throw.h"
#include "velmor/lumo/osdep/TranslateLocalePicture.h"
#include "velmor/lumo/osdep/WinError.h"

namespace velmor::lumo::osdep {

String GetSystemDateFormat() {
    char picture[512];
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, picture, sizeof(picture)) == 0) {
        LUMO_THROW(WinError());
    }
    // Widened first, so that bytes of multi-byte characters are never read as picture letters.
    return TranslateLocalePicture(String(picture).text());
}

}  // namespace velmor::lumo::osdep
