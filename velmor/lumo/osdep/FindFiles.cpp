/*
 * Runs one wildcard search over a directory and collects the entries that pass the option filter.
 * The search itself uses an absolute pattern, but the returned paths are built on the directory as
 * the caller wrote it. The search handle is held in a member, so a search cut short by an
 * exception is closed by the next find or by the destructor.
 */
#include "velmor/lumo/osdep/FindFiles.h"

#include "velmor/lumo/exception/NotImplemented.h"
#include "velmor/lumo/exception/Throw.h"
#include "velmor/lumo/osdep/WinError.h"
#include "velmor/lumo/osdep/path.h"

#include <windows.h>

#include <utility>

namespace velmor::lumo::osdep {

namespace {

// Each character is read only after the one before it matched a dot, so a short name is never read
// past its NUL. A name such as ".git" is no dot entry.
bool isDotEntry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

bool accepts(const WIN32_FIND_DATAW& data, uint32_t options) {
    if ((options & FindFiles::DirectoriesOnly) != 0 && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return false;
    if ((options & FindFiles::IncludeHidden) == 0 && (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0) return false;
    if ((options & FindFiles::IncludeDots) == 0 && isDotEntry(data.cFileName)) return false;
    return true;
}

}  // namespace

StringList FindFiles::find(const String& pattern, uint32_t options) {
    m_search.reset();
    if ((options & ResolveLinks) != 0) LUMO_THROW(exception::NotImplemented());

    const String plainPattern = withBackslashes(pattern);
    String directory = directoryPart(plainPattern);
    // An empty directory stays empty; a lone backslash would turn the results into paths from the
    // root.
    if (!directory.isEmpty()) ensureTrailingBackslash(directory);

    String searchPattern = absolutePath(plainPattern);
    if (searchPattern.length() > MAX_PATH) searchPattern = longPathForm(searchPattern);

    WIN32_FIND_DATAW data;
    HANDLE search =
        FindFirstFileExW(searchPattern.text(), FindExInfoStandard, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // Saved at once, because the directory check below may change the thread's last error.
        const DWORD error = GetLastError();
        // The directory as searched: absolute, and in its extended-length
        // form when the plain one is too long for the system.
        if (!isDirectory(directoryPart(searchPattern))) LUMO_THROW(WinError(error));
        return StringList();
    }
    m_search = UniqueFindHandle(search);

    StringList paths;
    // FindFirstFileExW has already filled in the first entry, so each pass tests the current entry
    // before fetching the next.
    while (true) {
        if (accepts(data, options)) {
            String path = directory + String(data.cFileName);
            if ((options & DirectoriesOnly) != 0) ensureTrailingBackslash(path);
            paths.append(std::move(path));
        }
        if (!FindNextFileW(m_search.get(), &data)) {
            const DWORD error = GetLastError();
            // Running out of entries is the normal end; any other error discards the partial list
            // and throws.
            if (error == ERROR_NO_MORE_FILES) break;
            LUMO_THROW(WinError(error));
        }
    }
    m_search.reset();
    return paths;
}

}  // namespace velmor::lumo::osdep
