#pragma once
// Lists the entries of one directory that match a wildcard pattern.

#include "velmor/lumo/String.h"
#include "velmor/lumo/StringList.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

#include <cstdint>

namespace velmor::lumo::osdep {

class FindFiles {
public:
    enum Option : uint32_t {
        IncludeHidden = 0x1,    // entries with the hidden attribute
        DirectoriesOnly = 0x2,  // directories only, each path with a trailing backslash
        ResolveLinks = 0x4,     // not offered: find() throws NotImplemented
        IncludeDots = 0x8,      // the entries "." and ".."
    };

    FindFiles() = default;
    FindFiles(const FindFiles&) = delete;
    FindFiles& operator=(const FindFiles&) = delete;

    // The full paths (the pattern's directory, a backslash, the entry's name)
    // of the matching entries, in the order the file system returns them.
    // Forward slashes in the pattern count as backslashes. Throws WinError
    // when the pattern's directory does not exist; an existing directory
    // without matches gives an empty list.
    StringList find(const String& pattern, uint32_t options = 0);

private:
    // Open only during a search, or after a search that an exception left.
    UniqueFindHandle m_search;
};

}  // namespace velmor::lumo::osdep
