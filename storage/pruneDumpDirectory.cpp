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

DumpEntry readEntry(String&& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.text(), GetFileExInfoStandard, &data))
        return DumpEntry{std::move(path), AbsTime::Smallest, INVALID_FILE_ATTRIBUTES};
    return DumpEntry{std::move(path), AbsTime::fromFileTime(data.ftLastWriteTime), data.dwFileAttributes};
}

// Oldest first; equal times in String order (case ignored).
bool writtenEarlier(const DumpEntry& a, const DumpEntry& b)
{
    if (a.lastWritten < b.lastWritten)
        return true;
    if (b.lastWritten < a.lastWritten)
        return false;
    return a.path < b.path;
}

void removeEntry(const DumpEntry& entry)
{
    // The attributes read a moment ago tell a directory from a file; when they
    // could not be read, ask again. removeTree checks once more itself.
    const bool directory = entry.attributes != INVALID_FILE_ATTRIBUTES
        ? (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
        : velmor::lumo::osdep::isDirectory(entry.path);
    if (directory)
        velmor::lumo::osdep::removeTree(entry.path);
    else
        velmor::lumo::osdep::deleteFile(entry.path, false);
}

} // namespace

void pruneDumpDirectory(const wchar_t* dumpDirectory, uint32_t maximumCount)
{
    // A relative path would prune whatever the current directory is.
    if (dumpDirectory == nullptr || !velmor::lumo::osdep::isAbsolutePath(dumpDirectory))
        LUMO_THROW(velmor::lumo::exception::InvalidArgument());
    if (maximumCount == 0)
        return;

    velmor::lumo::osdep::FindFiles finder;
    StringList names = finder.find(velmor::lumo::osdep::joinPath(String(dumpDirectory), String(L"*.*")));
    if (names.size() <= maximumCount)
        return;

    std::vector<DumpEntry> entries;
    entries.reserve(names.size());
    for (uint32_t i = 0; i < names.size(); ++i)
        entries.push_back(readEntry(std::move(names[i])));
    std::sort(entries.begin(), entries.end(), writtenEarlier);

    // The newest maximumCount entries stay; the rest go from the newest of
    // them back to the oldest, so a failure leaves the oldest in place.
    for (size_t i = entries.size() - maximumCount; i-- > 0;)
        removeEntry(entries[i]);
}

} // namespace ZEFR
