#include "placement/DumpPlace.h"

#include "common/PipeProtocol.h"
#include "placement/NtFiles.h"
#include "placement/UserFolder.h"

namespace ZEFR::placement {

using velmor::lumo::osdep::UniqueHandle;

namespace {

bool equalNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The names of a normal-form drive path below the volume's root ("C:\a\b": 2).
size_t namesBelowVolumeRoot(const std::wstring& path) {
    size_t names = 0;
    for (size_t i = 3; i <= path.size(); ++i)
        if (i == path.size() || path[i] == L'\\') ++names;
    return path.size() > 3 ? names : 0;
}

}  // namespace

bool placeInUserFolder(const std::wstring& directory, const std::wstring& root, const std::wstring& userSid,
                       UserFolderPlacement& placed) {
    placed = UserFolderPlacement();
    // "C:\" as a root is the drive itself: its folders begin at once.
    const std::wstring rootPart = root.size() == 3 && root[2] == L'\\' ? root.substr(0, 2) : root;
    std::wstring rest = directory.size() > rootPart.size() ? directory.substr(rootPart.size()) : std::wstring();
    if (!rest.empty() && rest[0] == L'\\') rest.erase(0, 1);
    const size_t firstEnd = rest.find(L'\\');
    const std::wstring first = rest.substr(0, firstEnd);
    placed.rootNames = namesBelowVolumeRoot(root);
    if (equalNoCase(first, userSid)) {
        placed.directory = directory;
        placed.below = firstEnd == std::wstring::npos ? std::wstring() : rest.substr(firstEnd + 1);
    } else {
        placed.directory = rootPart + L'\\' + userSid + (rest.empty() ? std::wstring() : L'\\' + rest);
        placed.below = rest;
        placed.inserted = true;
    }
    return placed.directory.size() <= MaximumDumpDirectoryLength;
}

uint32_t DumpPlace::replyWord() const {
    if (!userFolderInserted || rootNames > DumpRootNamesMask) return 0;
    return DumpsInUserFolder | static_cast<uint32_t>(rootNames);
}

DirectoryProblem placeDumpDirectory(const std::wstring& directory, bool sameUser, const std::wstring& userSid,
                                    const std::vector<std::wstring>& roots, DumpPlace& place) {
    place = DumpPlace();
    if (sameUser) {
        place.directory = directory;
        return DirectoryProblem::None;
    }
    // Before anything else: not even the nearest part of it is looked at.
    if (isNetworkPath(directory)) return DirectoryProblem::NetworkPath;
    place.otherUser = true;
    const std::wstring* root = rootOf(directory, roots);
    if (root == nullptr) {
        place.directory = directory;
        return DirectoryProblem::None;
    }
    if (userSid.empty()) return DirectoryProblem::NoUser;
    UserFolderPlacement placed;
    if (!placeInUserFolder(directory, *root, userSid, placed)) return DirectoryProblem::TooLong;
    place.directory = placed.directory;
    place.root = *root;
    place.userSid = userSid;
    place.belowUserFolder = placed.below;
    place.userFolderInserted = placed.inserted;
    place.rootNames = placed.rootNames;
    return DirectoryProblem::None;
}

DWORD openDumpDirectory(const DumpPlace& place, CheckedDirectory& directory) {
    DirectoryRules rules;
    rules.createMissing = true;
    if (place.otherUser) {
        rules.userToken = place.userToken.get();
        rules.refuseLinks = true;
        // Without its token nothing is done for another user.
        if (rules.userToken == nullptr) return ERROR_NO_TOKEN;
    }
    if (place.root.empty()) return directory.open(place.directory, rules);
    // The root is the operator's: reached as named and made when missing.
    DirectoryRules rootRules;
    rootRules.createMissing = true;
    CheckedDirectory root;
    if (DWORD error = root.open(place.root, rootRules)) return error;
    CheckedDirectory userFolder;
    if (DWORD error = openUserFolder(root, place.userSid, userFolder)) return error;
    return directory.openBelow(userFolder, place.belowUserFolder, rules);
}

DWORD tryDumpDirectory(const DumpPlace& place) {
    CheckedDirectory directory;
    DWORD error = openDumpDirectory(place, directory);
    if (error == 0) {
        // Named like nothing the server or the library keeps: not a dump,
        // not an upload, and hidden while it exists; it goes when closed.
        UniqueHandle probe;
        error = directory.createFile(L"~zefr-write-test-" + newDumpId() + L".tmp", GENERIC_WRITE | DELETE, 0,
                                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nt::DeleteOnClose, probe);
    }
    // Deepest first; a part that something else filled meanwhile stays.
    directory.removeCreatedParts();
    return error;
}

}  // namespace ZEFR::placement
