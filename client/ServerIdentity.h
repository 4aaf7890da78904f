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

// The system's service accounts that may own a server's pipe besides
// LocalSystem: a crash server may run as LocalService for the library, while
// the control pipes are only ever the server's own user's or LocalSystem's.
enum class ServiceAccounts { LocalSystemAndLocalService, LocalSystemOnly };

// True when the owner is one of the own accounts, LocalSystem (and, where
// asked, LocalService) or the Administrators group, or when the pipe has no
// owner at all (Wine keeps none for an object made without a security
// descriptor; Windows always gives a pipe one). False for an invalid SID.
bool isTrustedServerOwner(PSID owner, const OwnAccounts& own,
                          ServiceAccounts services = ServiceAccounts::LocalSystemAndLocalService) noexcept;

// The same for the owner in the security descriptor of the pipe (a handle
// opened with READ_CONTROL); false when it cannot be read.
bool pipeOwnerIsTrusted(HANDLE pipe, ServiceAccounts services = ServiceAccounts::LocalSystemAndLocalService) noexcept;

}  // namespace ZEFR
