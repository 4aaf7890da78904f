#include "server/PipeSecurity.h"

#include <sddl.h>

#include <string>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;

std::vector<uint8_t> tokenUser(HANDLE process) {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return {};
    UniqueHandle token(rawToken);
    DWORD size = 0;
    // Asks for the size only: the call fails and stores how many bytes the user record needs.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 4096) return {};
    std::vector<uint8_t> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!IsValidSid(sid)) return {};
    DWORD length = GetLengthSid(sid);
    const uint8_t* bytes = static_cast<const uint8_t*>(sid);
    // The SID pointer leads into buffer, so its bytes are copied out before buffer goes.
    return std::vector<uint8_t>(bytes, bytes + length);
}

std::wstring tokenUserText(HANDLE process) {
    std::vector<uint8_t> user = tokenUser(process);
    if (user.empty()) return std::wstring();
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(user.data()), &text)) return std::wstring();
    UniqueLocalMemory textOwner(text);
    return text;
}

bool isSameUser(HANDLE process) {
    std::vector<uint8_t> own = tokenUser(GetCurrentProcess());
    std::vector<uint8_t> other = tokenUser(process);
    // Two users that could not be read would compare equal as empty vectors; the test of own rules
    // that out, and an unreadable other then differs from it.
    return !own.empty() && own == other;
}

namespace {

// The thread acts as the pipe's client from construction to destruction.
class PipeClientImpersonation {
public:
    explicit PipeClientImpersonation(HANDLE pipe)
        : active_(ImpersonateNamedPipeClient(pipe) != FALSE), error_(active_ ? 0 : GetLastError()) {}
    ~PipeClientImpersonation() {
        if (active_) RevertToSelf();
    }
    PipeClientImpersonation(const PipeClientImpersonation&) = delete;
    PipeClientImpersonation& operator=(const PipeClientImpersonation&) = delete;
    DWORD error() const { return error_; }

private:
    // Must stay declared before error_: members are initialised in declaration order, and error_
    // reads active_ to decide whether the last error counts.
    const bool active_;
    const DWORD error_;
};

std::vector<uint8_t> descriptorFrom(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, &size))
        return {};
    UniqueLocalMemory descriptorOwner(descriptor);
    const uint8_t* bytes = static_cast<const uint8_t*>(descriptor);
    return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace

UniqueHandle pipeClientToken(HANDLE pipe, DWORD& error) {
    error = 0;
    // Ends on each return path; the token opened meanwhile stays usable after the thread has
    // reverted.
    PipeClientImpersonation asClient(pipe);
    if (asClient.error() != 0) {
        error = asClient.error();
        return UniqueHandle();
    }
    HANDLE token = nullptr;
    // Opened as the server itself: the client's token need not let it in.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) error = GetLastError();
    return UniqueHandle(token);
}

bool runsAsAdministrator(HANDLE process) {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &rawToken)) return false;
    UniqueHandle token(rawToken);
    // CheckTokenMembership wants an impersonation token.
    HANDLE rawImpersonation = nullptr;
    if (!DuplicateToken(token.get(), SecurityIdentification, &rawImpersonation)) return false;
    UniqueHandle impersonation(rawImpersonation);
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    struct AllocatedSid {
        PSID sid = nullptr;
        ~AllocatedSid() {
            if (sid != nullptr) FreeSid(sid);
        }
    } administrators;
    if (!AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators.sid))
        return false;
    BOOL member = FALSE;
    // A membership test that fails counts as not being an administrator.
    return CheckTokenMembership(impersonation.get(), administrators.sid, &member) && member;
}

PipeSecurity PipeSecurity::forThisUser() {
    PipeSecurity security;
    std::vector<uint8_t> user = tokenUser(GetCurrentProcess());
    if (user.empty()) return security;
    LPWSTR userText = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(user.data()), &userText)) return security;
    UniqueLocalMemory userTextOwner(userText);
    // P keeps inherited entries out; each entry grants full access (GA), to the system (SY),
    // administrators (BA) and this user's SID.
    const std::wstring owners = std::wstring(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;") + userText + L")";
    // FILE_GENERIC_READ (0x00120089) and FILE_GENERIC_WRITE (0x00120116) make 0x0012019f; less
    // 0x4, which on a pipe is FILE_CREATE_PIPE_INSTANCE, that is 0x0012019b. Signed-in users (AU)
    // can thus read and write but not add an instance.
    security.descriptor_ = descriptorFrom(owners + L"(A;;0x0012019b;;;AU)");
    security.controlDescriptor_ = descriptorFrom(owners);
    return security;
}

// An empty descriptor becomes a null pointer, which selects the system's default security. The
// final FALSE keeps child processes from inheriting the pipe handles.
SECURITY_ATTRIBUTES PipeSecurity::attributesOf(const std::vector<uint8_t>& descriptor) {
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes),
                                      descriptor.empty() ? nullptr : const_cast<uint8_t*>(descriptor.data()), FALSE};
    return attributes;
}

}  // namespace ZEFR::server
