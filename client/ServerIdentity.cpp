/*
 * Decides by its owner whether a pipe is accepted. The process token supplies the user and default
 * owner SIDs, the pipe's security descriptor supplies the owner, and isTrustedServerOwner compares
 * them without further reads of either. Failing to read the user or the descriptor refuses the
 * pipe.
 */
#include "client/ServerIdentity.h"

#include <aclapi.h>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;

namespace {

// EqualSid needs two valid SIDs: other is checked here, sid by the caller beforehand. A null other
// matches nothing.
bool sameSid(PSID sid, PSID other) noexcept { return other && IsValidSid(other) && EqualSid(sid, other); }

}  // namespace

bool isTrustedServerOwner(PSID owner, const OwnAccounts& own, ServiceAccounts services) noexcept {
    if (!owner) return true;
    if (!IsValidSid(owner)) return false;
    const bool localService =
        services == ServiceAccounts::LocalSystemAndLocalService && IsWellKnownSid(owner, WinLocalServiceSid);
    return sameSid(owner, own.user) || sameSid(owner, own.defaultOwner) || IsWellKnownSid(owner, WinLocalSystemSid) ||
           localService || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

bool pipeOwnerIsTrusted(HANDLE pipe, ServiceAccounts services) noexcept {
    // The process's token, not a thread's impersonated one: the server
    // writes this process's dumps.
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return false;
    UniqueHandle token(rawToken);
    union {
        TOKEN_USER user;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } user;
    union {
        TOKEN_OWNER owner;
        unsigned char bytes[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
    } defaultOwner;
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, &user, sizeof(user), &size)) return false;
    OwnAccounts own = {user.user.User.Sid, nullptr};
    // The default owner can differ from the user, as when an elevated administrator's objects
    // belong to the Administrators group. On failure it stays null and just matches nothing.
    if (GetTokenInformation(token.get(), TokenOwner, &defaultOwner, sizeof(defaultOwner), &size))
        own.defaultOwner = defaultOwner.owner.Owner;

    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    // owner points into this descriptor, so it must stay allocated until the comparison is done.
    UniqueLocalMemory descriptorOwner(descriptor);
    return isTrustedServerOwner(owner, own, services);
}

}  // namespace ZEFR
