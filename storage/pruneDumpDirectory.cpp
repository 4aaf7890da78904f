#include "storage/pruneDumpDirectory.h"

#include "storage/DumpEntry.h"
#include "velmor/lumo/AbsTime.h"
#include "velmor/lumo/StringList.h"
#include "velmor/lumo/exception/AccessDenied.h"
#include "velmor/lumo/exception/InvalidArgument.h"
#include "velmor/lumo/exception/NonexistentException.h"
#include "velmor/lumo/exception/Throw.h"
#include "velmor/lumo/osdep/FindFiles.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "velmor/lumo/osdep/WinError.h"
#include "velmor/lumo/osdep/path.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <utility>
#include <vector>

namespace ZEFR {

namespace {

using velmor::lumo::AbsTime;
using velmor::lumo::String;
using velmor::lumo::StringList;

constexpr uint32_t IdentifierLength = 36;
constexpr wchar_t TemporarySuffix[] = L".tmp";
constexpr uint32_t TemporarySuffixLength = 4;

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

// Whether a removal failed because somebody holds a file of the entry open
// (a writer still writing an older dump, a reader, a scanner), or the entry
// changed under it: it stays for a later pruning. A file that refuses
// deletion for good (read-only: access denied) is not in use and still
// stops the pruning.
bool isInUse(const velmor::lumo::osdep::WinError& error) {
    switch (static_cast<DWORD>(error.GetOSErrorCode())) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DIR_NOT_EMPTY:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return true;
    default: return false;
    }
}

// Removes one entry; false when it stays because it is in use.
bool removeUnlessInUse(const String& path) {
    try {
        velmor::lumo::osdep::removeTree(path);
        return true;
    } catch (const velmor::lumo::osdep::WinError& error) {
        if (!isInUse(error)) throw;
    } catch (const velmor::lumo::exception::AccessDenied&) {
        // A link is refused as it was; a directory that still holds a file
        // had one added since it was listed.
        const DWORD attributes = GetFileAttributesW(path.text());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) throw;
    } catch (const velmor::lumo::exception::NonexistentException&) {
        // Removed meanwhile by somebody else.
    }
    return false;
}

// "<dump id>.tmp": a dump's temporary name (dump ids have the handler
// identifier's form).
bool isTemporaryDumpName(const wchar_t* name) {
    const size_t length = wcslen(name);
    return length == IdentifierLength + TemporarySuffixLength && isIdentifierName(name, IdentifierLength) &&
           wcscmp(name + IdentifierLength, TemporarySuffix) == 0;
}

uint64_t ticksOf(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Removes one left-over temporary dump file, unless somebody holds it:
// opened shared with no one, it opens only when no handle to it is left (a
// writer's, the server's, a reader's). Checked again on that handle, then
// deleted through it.
void removeUnlessHeld(const String& path) {
    velmor::lumo::osdep::UniqueHandle file(CreateFileW(path.text(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file.get(), &information)) return;
    constexpr DWORD NotTaken = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) == 0 || (information.dwFileAttributes & NotTaken) != 0)
        return;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof(disposition));
}

}  // namespace

void removeLeftoverTemporaryFiles(const wchar_t* handlerDirectory, uint64_t notWrittenSince) {
    const String pattern = velmor::lumo::osdep::joinPath(String(handlerDirectory), String(L"*.tmp"));
    WIN32_FIND_DATAW data;
    velmor::lumo::osdep::UniqueFindHandle listing(
        FindFirstFileExW(pattern.text(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (!listing) return;
    do {
        constexpr DWORD NotTaken = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) == 0 || (data.dwFileAttributes & NotTaken) != 0 ||
            !isTemporaryDumpName(data.cFileName) || ticksOf(data.ftLastWriteTime) >= notWrittenSince)
            continue;
        removeUnlessHeld(velmor::lumo::osdep::joinPath(String(handlerDirectory), String(data.cFileName)));
    } while (FindNextFileW(listing.get(), &data));
}

uint32_t pruneDumpDirectory(const wchar_t* dumpDirectory, uint32_t maximumCount) {
    // A relative path would prune whatever the current directory is.
    if (dumpDirectory == nullptr || !velmor::lumo::osdep::isAbsolutePath(dumpDirectory))
        LUMO_THROW(velmor::lumo::exception::InvalidArgument());
    if (maximumCount == 0) return 0;

    velmor::lumo::osdep::FindFiles finder;
    // Only the library's own entries: every other file or folder there is
    // somebody else's, neither counted nor touched.
    const String pattern = velmor::lumo::osdep::joinPath(String(dumpDirectory), String(L"*.*"));
    StringList names = handlerDirectories(finder.find(pattern, velmor::lumo::osdep::FindFiles::DirectoriesOnly));
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t leftOverBefore = ticksOf(now) - LeftoverTemporaryAge;
    if (names.size() <= maximumCount) {
        for (uint32_t i = 0; i < names.size(); ++i) removeLeftoverTemporaryFiles(names[i].text(), leftOverBefore);
        return 0;
    }

    std::vector<DumpEntry> entries;
    entries.reserve(names.size());
    for (uint32_t i = 0; i < names.size(); ++i) entries.push_back(readEntry(std::move(names[i])));
    std::sort(entries.begin(), entries.end(), writtenEarlier);

    // The newest maximumCount entries stay; the rest go from the newest of
    // them back to the oldest, so a failure leaves the oldest in place. An
    // entry in use stays (with what its removal did not reach) and the older
    // ones still go: an older dump still being written must not cost the
    // host its protection.
    for (size_t i = entries.size() - maximumCount; i < entries.size(); ++i)
        removeLeftoverTemporaryFiles(entries[i].path.text(), leftOverBefore);
    uint32_t skipped = 0;
    for (size_t i = entries.size() - maximumCount; i-- > 0;)
        if (!removeUnlessInUse(entries[i].path)) ++skipped;
    return skipped;
}

}  // namespace ZEFR
