// Which servers a client registers with: the process that created the
// master pipe must run as this process's user or as one of the system's own
// accounts, so that a process of another unprivileged user that took the
// pipe's name first is never handed this process's dump directory and
// addresses.
#pragma once

#include <windows.h>

namespace ZEFR {

// This process's accounts that a pipe of its own user may be owned by: the
// user, and the owner that its token gives the objects it creates.
struct OwnAccounts {
    PSID user;          // or null
    PSID defaultOwner;  // or null
};

// True when the owner is one of the own accounts, LocalSystem, LocalService
// or the Administrators group, or when the pipe has no owner at all (Wine
// keeps none for an object made without a security descriptor; Windows
// always gives a pipe one). False for an invalid SID.
bool isTrustedServerOwner(PSID owner, const OwnAccounts& own) noexcept;

// The same for the owner in the security descriptor of the pipe (a handle
// opened with READ_CONTROL); false when it cannot be read.
bool pipeOwnerIsTrusted(HANDLE pipe) noexcept;

}  // namespace ZEFR
