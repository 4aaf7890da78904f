// Each other user's own folder below a dump root, ROOT\<the user's SID
// text>: the server makes it with that user as its owner and access for that
// user, the system and the administrators only, not what the root would
// hand down, so that no user reaches another's dumps under a shared root.
//
// Threads: any; the privilege step acts on the calling thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "placement/CheckedDirectory.h"

namespace ZEFR::placement {

// The security of a new user folder in SDDL: owner the user, and full access
// (inherited by everything below) for the user, the system and the
// administrators, protected from the root's entries.
std::wstring userFolderSddl(const std::wstring& userSid);
// The same as a self-relative descriptor; empty when the text is no SID.
// withOwner false leaves the owner out (the creator's default owner).
std::vector<uint8_t> userFolderDescriptor(const std::wstring& userSid, bool withOwner = true);

// Whether a user folder that exists already may be taken as the user's: its
// owner is the user, the system, the administrators or the server's own
// user (which made it). Any other owner made it for that user, to read what
// lands there.
bool isAcceptableUserFolderOwner(PSID owner, PSID user, PSID serverUser);

// Opens ROOT\<userSid> below the open root, never through a link, and
// creates it as above when it is missing. Setting another user as owner
// needs SeRestorePrivilege, which is enabled on this thread for the create
// alone; without it (a server that is no service) the folder is made with
// the same access and the server's own user as owner. An existing folder
// with another owner is refused (ERROR_INVALID_OWNER). 0 or a Win32 error.
DWORD openUserFolder(const CheckedDirectory& root, const std::wstring& userSid, CheckedDirectory& folder);

}  // namespace ZEFR::placement
