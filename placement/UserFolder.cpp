#include "placement/UserFolder.h"

#include <aclapi.h>
#include <sddl.h>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::placement {

using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;

namespace {

// The calling thread runs with a copy of the process's token in which
// SeRestorePrivilege is enabled, for as long as the object lives; the
// process's own token is left as it is.
class RestorePrivilege {
public:
    RestorePrivilege() {
        LUID restore = {};
        if (!LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &restore)) return;
        if (!ImpersonateSelf(SecurityImpersonation)) return;
        impersonating_ = true;
        HANDLE raw = nullptr;
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &raw)) return;
        token_.reset(raw);
        TOKEN_PRIVILEGES privileges = {1, {{restore, SE_PRIVILEGE_ENABLED}}};
        // Succeeds with ERROR_NOT_ALL_ASSIGNED when the token lacks it.
        enabled_ = AdjustTokenPrivileges(token_.get(), FALSE, &privileges, 0, nullptr, nullptr) &&
                   GetLastError() == ERROR_SUCCESS;
    }
    ~RestorePrivilege() {
        if (impersonating_) RevertToSelf();
    }
    RestorePrivilege(const RestorePrivilege&) = delete;
    RestorePrivilege& operator=(const RestorePrivilege&) = delete;

    bool enabled() const { return enabled_; }

private:
    UniqueHandle token_;
    bool impersonating_ = false;
    bool enabled_ = false;
};

bool isSidText(const std::wstring& text) {
    PSID sid = nullptr;
    if (text.empty() || !ConvertStringSidToSidW(text.c_str(), &sid)) return false;
    UniqueLocalMemory owner(sid);
    return true;
}

DWORD ownerOf(HANDLE folder, PSID& owner, UniqueLocalMemory& descriptor) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (DWORD error = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                      nullptr, &raw))
        return error;
    descriptor.reset(raw);
    return 0;
}

// This process's user, copied into the buffer.
PSID processUser(unsigned char (&buffer)[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE]) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return nullptr;
    UniqueHandle token(raw);
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size)) return nullptr;
    return reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
}

}  // namespace

std::wstring userFolderSddl(const std::wstring& userSid) {
    return L"O:" + userSid + L"D:P(A;OICI;FA;;;" + userSid + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

std::vector<uint8_t> userFolderDescriptor(const std::wstring& userSid, bool withOwner) {
    if (!isSidText(userSid)) return {};
    std::wstring sddl = userFolderSddl(userSid);
    if (!withOwner) sddl.erase(0, sddl.find(L"D:"));
    PSECURITY_DESCRIPTOR raw = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, &size)) return {};
    UniqueLocalMemory owner(raw);
    const uint8_t* bytes = static_cast<const uint8_t*>(raw);
    return std::vector<uint8_t>(bytes, bytes + size);
}

bool isAcceptableUserFolderOwner(PSID owner, PSID user, PSID serverUser) {
    if (owner == nullptr || !IsValidSid(owner)) return false;
    if (user != nullptr && IsValidSid(user) && EqualSid(owner, user)) return true;
    if (serverUser != nullptr && IsValidSid(serverUser) && EqualSid(owner, serverUser)) return true;
    return IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

DWORD openUserFolder(const CheckedDirectory& root, const std::wstring& userSid, CheckedDirectory& folder) {
    PSID rawUser = nullptr;
    if (!isSidText(userSid) || !ConvertStringSidToSidW(userSid.c_str(), &rawUser)) return ERROR_INVALID_SID;
    UniqueLocalMemory user(rawUser);
    DirectoryRules rules;
    rules.refuseLinks = true;
    DWORD error = folder.openBelow(root, userSid, rules);
    if (error == ERROR_PATH_NOT_FOUND) {
        std::vector<uint8_t> security = userFolderDescriptor(userSid);
        if (security.empty()) return ERROR_INVALID_SID;
        rules.createMissing = true;
        rules.createdSecurity = security.data();
        {
            RestorePrivilege privilege;
            error = privilege.enabled() ? folder.openBelow(root, userSid, rules) : ERROR_INVALID_OWNER;
        }
        if (error == ERROR_INVALID_OWNER || error == ERROR_PRIVILEGE_NOT_HELD) {
            security = userFolderDescriptor(userSid, false);
            rules.createdSecurity = security.data();
            error = folder.openBelow(root, userSid, rules);
        }
    }
    if (error != 0 || folder.createdParts() != 0) return error;
    // One that was there already, also one that appeared while this call
    // meant to create it.
    PSID owner = nullptr;
    UniqueLocalMemory descriptor;
    error = ownerOf(folder.handle(), owner, descriptor);
    unsigned char serverUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    if (error == 0 && !isAcceptableUserFolderOwner(owner, rawUser, processUser(serverUser)))
        error = ERROR_INVALID_OWNER;
    if (error != 0) folder.close();
    return error;
}

}  // namespace ZEFR::placement
