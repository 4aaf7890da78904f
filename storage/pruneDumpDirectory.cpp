#include "storage/pruneDumpDirectory.h"

#include "storage/DumpEntry.h"
#include "velmor/lumo/AbsTime.h"
#include "velmor/lumo/StringList.h"
#include "velmor/lumo/exception/InvalidArgument.h"
#include "velmor/lumo/exception/Throw.h"
#include "velmor/lumo/osdep/FindFiles.h"
#include "velmor/lumo/osdep/path.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace ZEFR {

namespace {

using velmor::lumo::AbsTime;
using velmor::lumo::String;
using velmor::lumo::StringList;

constexpr uint32_t IdentifierLength = 36;

// The name the library gives a handler directory: an identifier text such
// as 0123abcd-4567-89ef-0123-456789abcdef, lower-case hex digits with
// hyphens after the 8th, 12th, 16th and 20th.
bool isIdentifierName(const wchar_t* name, uint32_t length) {
    if (length != IdentifierLength) return false;
    for (uint32_t i = 0; i < length; ++i) {
        const wchar_t c = name[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != L'-') return false;
        } else if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) {
            return false;
        }
    }
    return true;
}

// The listed subdirectories (each with the trailing backslash that the
// listing gives it) that bear a handler directory's name, without that
// backslash.
StringList handlerDirectories(StringList&& directories) {
    StringList kept;
    for (uint32_t i = 0; i < directories.size(); ++i) {
        String& path = directories[i];
        uint32_t end = path.length();
        if (end > 0 && path[end - 1] == L'\\') --end;
        uint32_t start = end;
        while (start > 0 && path[start - 1] != L'\\') --start;
        if (isIdentifierName(path.text() + start, end - start)) kept.append(path.substring(0, end));
    }
    return kept;
}

DumpEntry readEntry(String&& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.text(), GetFileExInfoStandard, &data))
        return DumpEntry{std::move(path), AbsTime::Smallest};
    return DumpEntry{std::move(path), AbsTime::fromFileTime(data.ftLastWriteTime)};
}

// Oldest first; equal times in String order (case ignored).
bool writtenEarlier(const DumpEntry& a, const DumpEntry& b) {
    if (a.lastWritten < b.lastWritten) return true;
    if (b.lastWritten < a.lastWritten) return false;
    return a.path < b.path;
}

}  // namespace

void pruneDumpDirectory(const wchar_t* dumpDirectory, uint32_t maximumCount) {
    // A relative path would prune whatever the current directory is.
    if (dumpDirectory == nullptr || !velmor::lumo::osdep::isAbsolutePath(dumpDirectory))
        LUMO_THROW(velmor::lumo::exception::InvalidArgument());
    if (maximumCount == 0) return;

    velmor::lumo::osdep::FindFiles finder;
    // Only the library's own entries: every other file or folder there is
    // somebody else's, neither counted nor touched.
    const String pattern = velmor::lumo::osdep::joinPath(String(dumpDirectory), String(L"*.*"));
    StringList names = handlerDirectories(finder.find(pattern, velmor::lumo::osdep::FindFiles::DirectoriesOnly));
    if (names.size() <= maximumCount) return;

    std::vector<DumpEntry> entries;
    entries.reserve(names.size());
    for (uint32_t i = 0; i < names.size(); ++i) entries.push_back(readEntry(std::move(names[i])));
    std::sort(entries.begin(), entries.end(), writtenEarlier);

    // The newest maximumCount entries stay; the rest go from the newest of
    // them back to the oldest, so a failure leaves the oldest in place.
    for (size_t i = entries.size() - maximumCount; i-- > 0;) velmor::lumo::osdep::removeTree(entries[i].path);
}

}  // namespace ZEFR
