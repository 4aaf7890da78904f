/*
 * Maps a code page name to its Windows number through a short fixed list; a new name needs its own
 * branch before the final throw.
 */
#include "velmor/lumo/osdep/_GetCodePageID.h"

#include <cstring>

#include "velmor/lumo/exception/InvalidLocale.h"
#include "velmor/lumo/exception/Throw.h"

namespace velmor::lumo::osdep {

uint32_t _GetCodePageID(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return 0;  // CP_ACP
    }
    if (std::strcmp(name, "US-ASCII") == 0) {
        return 20127;
    }
    if (std::strcmp(name, "cp932") == 0) {
        return 932;
    }
    LUMO_THROW(exception::InvalidLocale());
}

}  // namespace velmor::lumo::osdep
