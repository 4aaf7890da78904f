// How the crash server reaches one client's dump directory, decided once at
// registration and followed for each dump:
//   - a client of the server's own user: the directory it named, reached by
//     the server's own rights (nothing is lent: it is that user's work);
//   - a client of another user under a dump root: the user's own folder
//     ROOT\<its SID> (UserFolder.h), and below it the rest of what it named,
//     with that user's token and through no link;
//   - a client of another user elsewhere: the directory it named, with that
//     user's token and through no link, from the volume's root on.
// Another user's directory on a network share is never taken: the server
// would reach that host with the machine's account, on its one main
// thread. Everything goes through CheckedDirectory: nothing here creates or
// opens by a path string.
//
// Threads: one at a time per object (the server's main thread).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "placement/CheckedDirectory.h"
#include "placement/DumpPlacement.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::placement {

// Where a directory under a root goes for a client of another user: its
// own folder ROOT\<SID>, with the rest of the directory below it. One that
// already names ROOT\<its own SID>\... stays as it is.
struct UserFolderPlacement {
    std::wstring directory;  // ROOT\<SID>\rest
    std::wstring below;      // rest: the names below ROOT\<SID>, or empty
    bool inserted = false;   // the SID was put into the directory named
    size_t rootNames = 0;    // how many names below the volume's root the root has
};
// False when the result would be too long (MaximumDumpDirectoryLength).
// directory and root are in normal form (checkDirectoryText), directory
// under root (rootOf).
bool placeInUserFolder(const std::wstring& directory, const std::wstring& root, const std::wstring& userSid,
                       UserFolderPlacement& placed);

struct DumpPlace {
    // Where the dumps go, in normal form: the placed directory.
    std::wstring directory;
    // Another user's: reached with its token (identification level, query
    // rights), links refused.
    bool otherUser = false;
    velmor::lumo::osdep::UniqueHandle userToken;
    // Under a dump root: the root as the operator named it (reached by the
    // server's own rights and created when missing), the user whose folder
    // holds the directory, and the names below that folder.
    std::wstring root;
    std::wstring userSid;
    std::wstring belowUserFolder;
    // The server put the user's folder into the directory the client named.
    bool userFolderInserted = false;
    size_t rootNames = 0;

    // What the registration reply tells the client (DumpsInUserFolder).
    uint32_t replyWord() const;
};

// Decides the place by the texts alone (the token is the caller's to add):
// the directory in normal form, whether the client runs as the server's
// user, its user (SID text) and the dump roots. Touches no file.
DirectoryProblem placeDumpDirectory(const std::wstring& directory, bool sameUser, const std::wstring& userSid,
                                    const std::vector<std::wstring>& roots, DumpPlace& place);

// Opens the place's directory by its rules, creating the parts that are
// missing. The errors of CheckedDirectory::open, and ERROR_INVALID_OWNER for
// a user folder that someone else made.
DWORD openDumpDirectory(const DumpPlace& place, CheckedDirectory& directory);

// The registration's trial: opens the place's directory, creating what is
// missing, creates and deletes a hidden probe file in it, and removes the
// parts below the user's folder that the trial created (a user folder it
// made stays: it is where that user's dumps go from now on). 0 or why not.
DWORD tryDumpDirectory(const DumpPlace& place);

}  // namespace ZEFR::placement
