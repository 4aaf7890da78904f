/*
 * Turns a directory path into one held handle and does the file work below it. open() starts at
 * the volume's root and openBelow() at a directory already open; both hand over to openNames(),
 * which has openPart() open or create each name and checkPart() judge it. The handle is stored
 * only when the whole walk has succeeded, and createFile, openFile and deleteFile refuse to work
 * without it. Directories made on the way are recorded even when the walk fails later, so
 * removeCreatedParts() can still take them back until close() or another open forgets them.
 */
#include "placement/CheckedDirectory.h"

#include <aclapi.h>

#include "placement/DumpPlacement.h"
#include "placement/NtFiles.h"

namespace ZEFR::placement {

using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;

namespace {

// Others may read, write, rename or delete the parts while the walk holds them open, so the walk
// does not block them.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What the handle of a part needs: to be opened relative to, to be read
// for its attributes and security. Nothing that a read-only directory of
// the caller's own would refuse.
constexpr ACCESS_MASK PartAccess = FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL;

// The volume's root in native form and where the names below it begin.
bool splitRoot(const std::wstring& directory, std::wstring& nativeRoot, size_t& namesAt) {
    if (directory.size() >= 3 && directory[1] == L':' && directory[2] == L'\\') {
        nativeRoot = L"\\??\\" + directory.substr(0, 3);
        namesAt = 3;
        return true;
    }
    if (directory.size() >= 5 && directory[0] == L'\\' && directory[1] == L'\\') {
        const size_t serverEnd = directory.find(L'\\', 2);
        if (serverEnd == std::wstring::npos || serverEnd == 2) return false;
        size_t shareEnd = directory.find(L'\\', serverEnd + 1);
        if (shareEnd == std::wstring::npos) shareEnd = directory.size();
        if (shareEnd == serverEnd + 1) return false;
        nativeRoot = L"\\??\\UNC\\" + directory.substr(2, shareEnd - 2) + L"\\";
        namesAt = shareEnd + 1;
        return true;
    }
    return false;
}

bool isSingleName(const std::wstring& name) { return isPlainName(name) && !isDeviceName(name); }

// The error that a missing part gives, whichever way the system says it.
bool isMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

DWORD attributesOf(HANDLE handle, DWORD& attributes) {
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag))) return GetLastError();
    attributes = tag.FileAttributes;
    return 0;
}

DWORD fileIdOf(HANDLE handle, uint64_t& id) {
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!GetFileInformationByHandle(handle, &information)) return GetLastError();
    // High part 1 and low part 2 give 0x100000002. The id tells files apart within one volume
    // only; callers here compare entries of the same parent, while isSameFile compares the volume
    // serial number too.
    id = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return 0;
}

// Whether the entry `name` of `parent` is the object that `opened` is, and
// no link: the handle, opened without following a reparse point, shows one
// on Windows; the listing shows a Unix symbolic link under Wine, which
// follows it on open.
DWORD checkNotALink(HANDLE parent, const std::wstring& name, HANDLE opened, DWORD handleAttributes) {
    if (handleAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_CANT_ACCESS_FILE;
    DWORD entryAttributes = 0;
    uint64_t entryId = 0;
    if (DWORD error = nt::entryOf(parent, name.c_str(), name.size(), entryAttributes, entryId)) return error;
    if (entryAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_CANT_ACCESS_FILE;
    uint64_t openedId = 0;
    // An id of 0 on either side counts as unknown and skips the comparison, so the attribute
    // checks above then decide alone.
    if (DWORD error = fileIdOf(opened, openedId)) return error;
    // The entry changed between the open and the listing: not what was checked.
    if (entryId != 0 && openedId != 0 && entryId != openedId) return ERROR_CANT_ACCESS_FILE;
    return 0;
}

// Empty means failure. A buffer that is too small makes the call return the size it needs,
// terminator included: for a path of 300 characters the first call returns 301, the buffer grows
// to 302, and the second call returns 300, which fits. A path that grew again in between ends as a
// failure, not as a longer loop.
std::wstring finalPathOf(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = GetFinalPathNameByHandleW(handle, &path[0], static_cast<DWORD>(path.size()), 0);
        if (length == 0) return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.assign(length + 1, L'\0');
    }
    return std::wstring();
}

// Whether the file is the entry `name` of the directory by its final path:
// Wine shows a Unix symbolic link to a file neither in the handle nor in the
// listing, but its final path is the target's.
DWORD checkFinalPath(HANDLE directory, const std::wstring& name, HANDLE file) {
    std::wstring expected = finalPathOf(directory);
    const std::wstring actual = finalPathOf(file);
    // A path that cannot be told refuses the file, because nothing then shows where it lies.
    if (expected.empty() || actual.empty()) return ERROR_CANT_ACCESS_FILE;
    // The final path of a volume's root already ends in a backslash; a second one would make each
    // file there compare as different.
    if (expected.back() != L'\\') expected += L'\\';
    expected += name;
    // Compared without regard to case, since the name asked for may be spelled in another case
    // than the entry on disk.
    const bool same = expected.size() == actual.size() &&
                      CompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()), actual.c_str(),
                                           static_cast<int>(actual.size()), TRUE) == CSTR_EQUAL;
    return same ? 0 : ERROR_CANT_ACCESS_FILE;
}

}  // namespace

DWORD checkUserAccess(HANDLE userToken, HANDLE object, ACCESS_MASK desired) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    // AccessCheck needs the owner and the group in the descriptor as well as the access list, and
    // fails without them.
    const SECURITY_INFORMATION wanted =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (DWORD error = GetSecurityInfo(object, SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr, &raw))
        return error;
    // Frees the descriptor on return; raw stays valid for the check because this owner outlives
    // the call.
    UniqueLocalMemory descriptor(raw);
    return checkDescriptorAccess(userToken, raw, desired);
}

DWORD checkDescriptorAccess(HANDLE userToken, PSECURITY_DESCRIPTOR raw, ACCESS_MASK desired) {
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    // AccessCheck takes no generic rights, so a request such as GENERIC_WRITE is first turned into
    // the file rights it stands for.
    MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privileges = {};
    DWORD privilegesSize = sizeof(privileges);
    DWORD granted = 0;
    BOOL allowed = FALSE;
    // A failed call means that the check was not made and gives the system's error; a check that
    // was made and said no gives ERROR_ACCESS_DENIED.
    if (!AccessCheck(raw, userToken, desired, &mapping, &privileges, &privilegesSize, &granted, &allowed))
        return GetLastError();
    return allowed ? 0 : ERROR_ACCESS_DENIED;
}

bool isSameFile(HANDLE one, HANDLE other) {
    BY_HANDLE_FILE_INFORMATION first = {}, second = {};
    // Handles that cannot be queried count as different files.
    if (!GetFileInformationByHandle(one, &first) || !GetFileInformationByHandle(other, &second)) return false;
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

DWORD renameFileInto(HANDLE file, HANDLE directory, const wchar_t* name, size_t length) noexcept {
    return nt::renameRelative(file, directory, name, length);
}

DWORD CheckedDirectory::checkPart(HANDLE parent, const std::wstring& name, HANDLE part) const {
    DWORD attributes = 0;
    if (DWORD error = attributesOf(part, attributes)) return error;
    // A junction carries the directory attribute too, so it passes here and is refused by
    // checkNotALink, or accepted when the rules follow links.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
    if (rules_.refuseLinks) return checkNotALink(parent, name, part, attributes);
    return 0;
}

DWORD CheckedDirectory::openPart(HANDLE parent, const std::wstring& name, bool create, UniqueHandle& part) {
    // With this option the handle is the link itself. Without it the open would follow the link,
    // and the attributes read later would be those of its target.
    const ULONG linkOption = rules_.refuseLinks ? nt::OpenReparsePoint : 0;
    HANDLE opened = nullptr;
    DWORD error = nt::openRelative(parent, name.c_str(), name.size(), PartAccess, ShareAll, nt::OpenExisting,
                                   nt::DirectoryFile | linkOption, 0, opened);
    // Creation is tried only for a part that is missing; any other error ends here. The caller's
    // part owns the handle before the check, so a refused part is closed with it.
    if (error == 0 || !isMissing(error) || !create) {
        part.reset(opened);
        return error == 0 ? checkPart(parent, name, opened) : isMissing(error) ? ERROR_PATH_NOT_FOUND : error;
    }
    // The creation below runs with this process's rights, not the user's, so the user's right to
    // add a subdirectory is asked of the parent's handle first.
    if (rules_.userToken != nullptr) {
        if (DWORD refused = checkUserAccess(rules_.userToken, parent, FILE_ADD_SUBDIRECTORY)) return refused;
    }
    error = nt::openRelative(parent, name.c_str(), name.size(), PartAccess, ShareAll, nt::CreateNew,
                             nt::DirectoryFile | linkOption, FILE_ATTRIBUTE_NORMAL, opened, rules_.createdSecurity);
    // Someone else made the directory between the two opens. It is opened as an existing one, with
    // create off so that this repeats at most once, and it is not recorded: removeCreatedParts
    // must not remove what this object did not make.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return openPart(parent, name, false, part);
    if (error != 0) return error;
    part.reset(opened);
    CreatedPart created;
    // The record needs its own handle to the parent, since openNames closes its one as it moves
    // on. If the handle or the id cannot be had, the directory is still used but never removed
    // again. Recording comes before checkPart, so a new part that fails the check can be removed
    // too.
    if (DuplicateHandle(GetCurrentProcess(), parent, GetCurrentProcess(), created.parent.put(), 0, FALSE,
                        DUPLICATE_SAME_ACCESS) &&
        fileIdOf(opened, created.fileId) == 0) {
        created.name = name;
        created_.push_back(std::move(created));
    }
    return checkPart(parent, name, opened);
}

DWORD CheckedDirectory::open(const std::wstring& directory, const DirectoryRules& rules) {
    close();
    rules_ = rules;
    std::wstring nativeRoot;
    size_t position = 0;
    if (!splitRoot(directory, nativeRoot, position)) return ERROR_BAD_PATHNAME;
    HANDLE rootHandle = nullptr;
    // The root is opened without the link option and without checkPart; the rules on links begin
    // with the first name below it.
    if (DWORD error = nt::openRelative(nullptr, nativeRoot.c_str(), nativeRoot.size(), PartAccess, ShareAll,
                                       nt::OpenExisting, nt::DirectoryFile, 0, rootHandle))
        return isMissing(error) ? ERROR_PATH_NOT_FOUND : error;
    return openNames(UniqueHandle(rootHandle), directory, position, directory);
}

DWORD CheckedDirectory::openBelow(const CheckedDirectory& base, const std::wstring& relative,
                                  const DirectoryRules& rules) {
    if (!base.isOpen()) return ERROR_INVALID_HANDLE;
    // Taken before close(), which may be closing base itself.
    HANDLE start = nullptr;
    // An empty name relative to base's handle opens the same directory again, which gives this
    // object a handle independent of base's.
    if (DWORD error = nt::openRelative(base.handle(), L"", 0, PartAccess, ShareAll, nt::OpenExisting, nt::DirectoryFile,
                                       0, start))
        return error;
    UniqueHandle startHandle(start);
    // The path is copied before close() for the same reason: when base is this object, close()
    // clears it.
    const std::wstring path = relative.empty() ? base.path() : base.pathOf(relative);
    close();
    rules_ = rules;
    return openNames(std::move(startHandle), relative, 0, path);
}

DWORD CheckedDirectory::openNames(UniqueHandle start, const std::wstring& names, size_t position,
                                  const std::wstring& path) {
    UniqueHandle current = std::move(start);
    while (position < names.size()) {
        size_t end = names.find(L'\\', position);
        if (end == std::wstring::npos) end = names.size();
        // Empty names, from a doubled or trailing backslash, are skipped. For "C:\a\b" from 3, the
        // first name ends at 4 and the next begins at 5; "b" ends at 6, and position 7 ends the
        // loop.
        if (end > position) {
            const std::wstring name = names.substr(position, end - position);
            if (!isSingleName(name)) return ERROR_BAD_PATHNAME;
            UniqueHandle part;
            if (DWORD error = openPart(current.get(), name, rules_.createMissing, part)) return error;
            // Closes the parent's handle; the next name is opened relative to the part just
            // checked.
            current = std::move(part);
        }
        position = end + 1;
    }
    // Asked of the last directory only, as that is where files will be created. createFile does
    // not repeat the check, so it relies on this one.
    if (rules_.userToken != nullptr) {
        if (DWORD refused = checkUserAccess(rules_.userToken, current.get(), FILE_ADD_FILE)) return refused;
    }
    handle_ = std::move(current);
    path_ = path;
    return 0;
}

std::wstring CheckedDirectory::pathOf(const std::wstring& name) const {
    // A volume's root keeps its own backslash: "C:\" and "a" give "C:\a", not "C:\\a".
    if (path_.empty() || path_.back() == L'\\') return path_ + name;
    return path_ + L'\\' + name;
}

DWORD CheckedDirectory::createFile(const std::wstring& name, ACCESS_MASK access, DWORD share, DWORD attributes,
                                   ULONG options, UniqueHandle& file) const {
    file.reset();
    if (!handle_) return ERROR_INVALID_HANDLE;
    if (!isSingleName(name)) return ERROR_INVALID_NAME;
    HANDLE created = nullptr;
    // With CreateNew and the link option, a link already lying under the name counts as an
    // existing entry and is not followed to its target.
    const DWORD error = nt::openRelative(handle_.get(), name.c_str(), name.size(), access, share, nt::CreateNew,
                                         nt::NonDirectoryFile | nt::OpenReparsePoint | options,
                                         attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, created);
    if (error != 0) return error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : error;
    file.reset(created);
    return 0;
}

DWORD CheckedDirectory::openFile(const std::wstring& name, ACCESS_MASK access, DWORD share, UniqueHandle& file) const {
    file.reset();
    if (!handle_) return ERROR_INVALID_HANDLE;
    if (!isSingleName(name)) return ERROR_INVALID_NAME;
    HANDLE opened = nullptr;
    const ULONG linkOption = rules_.refuseLinks ? nt::OpenReparsePoint : 0;
    // The right to read attributes is added to what the caller asked for, because the checks below
    // query the handle.
    if (DWORD error = nt::openRelative(handle_.get(), name.c_str(), name.size(), access | FILE_READ_ATTRIBUTES, share,
                                       nt::OpenExisting, nt::NonDirectoryFile | linkOption, 0, opened))
        return error;
    // The handle reaches the caller's file only after the last check; on each earlier return it is
    // closed here and file stays empty.
    UniqueHandle candidate(opened);
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!GetFileInformationByHandle(candidate.get(), &information)) return GetLastError();
    if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_DIRECTORY;
    // A second name of the file may lie anywhere on the volume.
    if (information.nNumberOfLinks > 1) return ERROR_CANT_ACCESS_FILE;
    if (rules_.refuseLinks) {
        if (DWORD error = checkNotALink(handle_.get(), name, candidate.get(), information.dwFileAttributes))
            return error;
        if (DWORD error = checkFinalPath(handle_.get(), name, candidate.get())) return error;
    }
    file = std::move(candidate);
    return 0;
}

DWORD CheckedDirectory::deleteFile(const std::wstring& name) const {
    if (!handle_) return ERROR_INVALID_HANDLE;
    if (!isSingleName(name)) return ERROR_INVALID_NAME;
    HANDLE opened = nullptr;
    // The link option makes the handle that of the entry itself, and NonDirectoryFile keeps a
    // directory from being deleted this way.
    DWORD error = nt::openRelative(handle_.get(), name.c_str(), name.size(), DELETE | FILE_READ_ATTRIBUTES, ShareAll,
                                   nt::OpenExisting, nt::NonDirectoryFile | nt::OpenReparsePoint, 0, opened);
    if (isMissing(error)) return 0;
    if (error != 0) return error;
    UniqueHandle entry(opened);
    FILE_DISPOSITION_INFO disposition = {};
    // This only marks the entry; it goes when its last handle is closed, and the one held here
    // closes on return.
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition, sizeof(disposition)))
        return GetLastError();
    return 0;
}

void CheckedDirectory::removeCreatedParts() {
    // An open handle would keep the deepest directory from disappearing, and its parent would then
    // not be empty. For created parts a and a\b, b goes first; its record holds a handle to a,
    // which must be closed before a's turn.
    handle_.reset();
    for (auto part = created_.rbegin(); part != created_.rend(); ++part) {
        removeCreatedPart(*part);
        // Its parent is the next to go: no handle of this object keeps it.
        part->parent.reset();
    }
    created_.clear();
}

void CheckedDirectory::removeCreatedPart(const CreatedPart& part) {
    HANDLE opened = nullptr;
    // Failures are not reported: a part that cannot be opened, for instance because it is gone
    // already, is left as it is and the caller goes on with the next.
    if (nt::openRelative(part.parent.get(), part.name.c_str(), part.name.size(), DELETE | FILE_READ_ATTRIBUTES,
                         ShareAll, nt::OpenExisting, nt::DirectoryFile | nt::OpenReparsePoint, 0, opened) != 0)
        return;
    UniqueHandle entry(opened);
    uint64_t id = 0;
    // Something else under that name now: not what was created.
    if (fileIdOf(entry.get(), id) != 0 || id != part.fileId) return;
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    // A directory that something filled meanwhile refuses and stays.
    SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition, sizeof(disposition));
}

// Forgets the created directories without removing them, so removeCreatedParts() has to come
// before this, and before open() or openBelow(), which both call it.
void CheckedDirectory::close() {
    handle_.reset();
    created_.clear();
    path_.clear();
}

}  // namespace ZEFR::placement
