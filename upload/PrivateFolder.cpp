/*
 * Makes or opens a folder, checks from its security descriptor who may change it, and then reads,
 * replaces, deletes and locks single files in it. open() must succeed first: it closes what was
 * open, creates the folder if need be, opens it without following links and keeps the handle only
 * if the check names nobody. The file operations then go through that one directory object, one at
 * a time under its mutex. Problems with the folder come back as text for a message, problems with
 * a file mostly as Win32 error codes.
 */
#include "upload/PrivateFolder.h"

#include <aclapi.h>
#include <sddl.h>

#include "placement/DumpPlacement.h"
#include "placement/NtFiles.h"
#include "upload/TextFile.h"
#include "upload/Utf8.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {
namespace {

using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FILE_OPEN_IF of the native create call: the file as it is, or a new one.
constexpr ULONG OpenOrCreate = 3;
// Every right that adds, removes, renames or changes something in a folder
// or in the files that inherit its entries.
constexpr ACCESS_MASK ChangeRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                     FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                     GENERIC_ALL;

// Empty when the SID cannot be made. sameSid() matches nothing against an empty one, so a failure
// here makes the check stricter, not looser.
std::vector<BYTE> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return std::vector<BYTE>();
    sid.resize(size);
    return sid;
}

std::string sidTextOf(PSID sid) {
    LPWSTR raw = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &raw)) return "a damaged SID";
    UniqueLocalMemory text(raw);
    return toUtf8(raw);
}

bool sameSid(PSID sid, const std::vector<BYTE>& other) {
    return !other.empty() && EqualSid(sid, const_cast<BYTE*>(other.data()));
}

// Needs a handle opened with DELETE access. The result is ignored because replace() deletes a
// leftover file before it makes its next one.
void deleteWhenClosed(HANDLE file) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition));
}

std::string describeOpenError(DWORD error) {
    if (error == ERROR_CANT_ACCESS_FILE) return "a link or junction is on its way";
    return "it cannot be opened (error " + std::to_string(error) + ")";
}

// Reads owner and access list through the open handle, so the answer is about the very folder that
// later operations use, even if its path has come to name another.
std::string checkOpened(HANDLE folder, PSID ownUser) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (DWORD error = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &raw))
        return "its security cannot be read (error " + std::to_string(error) + ")";
    UniqueLocalMemory descriptor(raw);
    return whoElseMayChange(raw, ownUser);
}

}  // namespace

std::vector<BYTE> processUserSid() {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return std::vector<BYTE>();
    DWORD size = 0;
    // This call is meant to fail: it only reports the size that the buffer needs.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return std::vector<BYTE>();
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const BYTE* start = static_cast<const BYTE*>(sid);
    // The SID lies inside the token buffer, which ends with this function, so its bytes are copied
    // out.
    return std::vector<BYTE>(start, start + GetLengthSid(sid));
}

std::wstring sidText(const std::vector<BYTE>& sid) {
    LPWSTR raw = nullptr;
    if (sid.empty() || !IsValidSid(const_cast<BYTE*>(sid.data())) ||
        !ConvertSidToStringSidW(const_cast<BYTE*>(sid.data()), &raw))
        return std::wstring();
    UniqueLocalMemory text(raw);
    return raw;
}

// Looks at the owner first, then at each entry of the access list, and returns the first reason
// found. A null ownUser matches nobody, which leaves LocalSystem and the administrators as the
// accepted ones.
std::string whoElseMayChange(PSECURITY_DESCRIPTOR descriptor, PSID ownUser) {
    const std::vector<BYTE> system = wellKnownSid(WinLocalSystemSid);
    const std::vector<BYTE> administrators = wellKnownSid(WinBuiltinAdministratorsSid);
    const std::vector<BYTE> creatorOwner = wellKnownSid(WinCreatorOwnerSid);
    auto trusted = [&](PSID sid) {
        return (ownUser != nullptr && EqualSid(sid, ownUser)) || sameSid(sid, system) || sameSid(sid, administrators);
    };

    PSID owner = nullptr;
    BOOL ownerDefaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) || owner == nullptr) return "it has no owner";
    // The owner may always change the access list.
    if (!trusted(owner))
        return "its owner " + sidTextOf(owner) + " is neither the uploader's user, LocalSystem nor the administrators";

    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // A missing or null list grants everyone full access. A list that is present but has no
    // entries grants nothing and passes.
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr)
        return "it has no access list, so everyone may change it";
    // Each entry is judged alone, and a denial does not offset a later grant, so the result can be
    // too strict but not too lenient on that account. An entry that gives Users only read rights
    // passes; one that adds FILE_ADD_FILE is reported.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) return "its access list cannot be read";
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
            // Callback entries have the same layout up to the SID. Their condition is not
            // evaluated, so they count as if it were met.
            const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
            PSID sid = const_cast<DWORD*>(&ace->SidStart);
            if ((ace->Mask & ChangeRights) == 0 || trusted(sid)) break;
            // Stands for whoever creates a file in it: the uploader itself.
            if (sameSid(sid, creatorOwner) && (header->AceFlags & INHERIT_ONLY_ACE)) break;
            // Inherit-only entries for other users end up here too: they do not act on the folder
            // itself but would give rights on the files made in it.
            return sidTextOf(sid) + " may change it";
        }
        // In these types the SID does not sit where ACCESS_ALLOWED_ACE has it, so reading them as
        // above would take other data for a SID. They are refused unread.
        case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
            return "its access list grants rights in a form a folder does not use (type " +
                   std::to_string(header->AceType) + ")";
        default:
            // Denials and audit entries grant nothing.
            break;
        }
    }
    return std::string();
}

// Only opens and checks, and never creates the folder. An empty result means that nobody else may
// change it; a folder that cannot be opened gives a text as well.
std::string whoElseMayChangeFolder(const std::wstring& folder, PSID ownUser) {
    std::wstring normalized;
    if (placement::checkDirectoryText(folder, normalized) != placement::DirectoryProblem::None)
        return "it is not a folder path in normal form";
    placement::DirectoryRules rules;
    rules.refuseLinks = true;
    placement::CheckedDirectory directory;
    if (DWORD error = directory.open(normalized, rules)) return describeOpenError(error);
    return checkOpened(directory.handle(), ownUser);
}

std::string PrivateFolder::open(const std::wstring& folder) {
    std::lock_guard<std::mutex> hold(lock_);
    // Closed before anything can fail, so that a failed open() does not leave an earlier folder in
    // use.
    directory_.close();
    std::wstring normalized;
    const placement::DirectoryProblem problem = placement::checkDirectoryText(folder, normalized);
    if (problem != placement::DirectoryProblem::None)
        return std::string("it is not a usable folder path (") + placement::describe(problem) + ")";
    std::vector<BYTE> ownUser = processUserSid();
    const std::wstring ownUserText = sidText(ownUser);
    // Without this text the last entry of the descriptor below would name no user.
    if (ownUserText.empty()) return "the uploader's own user cannot be read";

    // Full control for the uploader's user, LocalSystem and the
    // administrators, nothing inherited from the parent, nothing for others.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + ownUserText + L")";
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr))
        return "its security descriptor cannot be made (error " + std::to_string(GetLastError()) + ")";
    UniqueLocalMemory descriptor(raw);
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), raw, FALSE};
    // The descriptor takes effect only if this call makes the folder. One that exists keeps its
    // own access list, which is why the check after opening is needed in both cases.
    bool made = CreateDirectoryW(normalized.c_str(), &attributes) != FALSE;
    if (!made && GetLastError() == ERROR_PATH_NOT_FOUND) {
        // Its parent (the folder of the queue index) too, once.
        const size_t slash = normalized.find_last_of(L'\\');
        // Only one level is added: for C:\a\b\c with C:\a missing, making C:\a\b fails too, and
        // the second attempt ends in the error returned below.
        if (slash != std::wstring::npos) CreateDirectoryW(normalized.substr(0, slash).c_str(), nullptr);
        made = CreateDirectoryW(normalized.c_str(), &attributes) != FALSE;
    }
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS)
        return "it cannot be made (error " + std::to_string(GetLastError()) + ")";

    placement::DirectoryRules rules;
    rules.refuseLinks = true;
    if (DWORD error = directory_.open(normalized, rules)) return describeOpenError(error);
    // What was opened is checked, whoever made it.
    std::string who = checkOpened(directory_.handle(), ownUser.data());
    // Keeps isOpen() true only for a folder that passed the check.
    if (!who.empty()) directory_.close();
    return who;
}

std::optional<std::string> PrivateFolder::read(const std::wstring& name, DWORD maxSize, DWORD* error) const {
    std::lock_guard<std::mutex> hold(lock_);
    UniqueHandle file;
    if (DWORD failed = directory_.openFile(name, GENERIC_READ, ShareAll, file)) {
        // Callers need to test for one code only when there is no such file.
        if (error != nullptr) *error = failed == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : failed;
        return std::nullopt;
    }
    return readSmallFileFrom(file.get(), maxSize, error);
}

DWORD PrivateFolder::replace(const std::wstring& name, const std::string& text) const {
    std::lock_guard<std::mutex> hold(lock_);
    const std::wstring newName = name + L".new";
    // One left by a crash midway.
    directory_.deleteFile(newName);
    UniqueHandle file;
    // The new file is shared with nobody, so no other process can open it half written. DELETE
    // access is needed both for the rename and for discarding the file after a failure.
    if (DWORD error = directory_.createFile(newName, GENERIC_WRITE | DELETE, 0, FILE_ATTRIBUTE_HIDDEN, 0, file))
        return error;
    DWORD written = 0;
    DWORD error = 0;
    // Flushed before the rename, so that the final name does not come to stand for text that has
    // not reached the disk. A short write may leave no error code; ERROR_WRITE_FAULT then keeps
    // the failure from being returned as 0.
    if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size() || !FlushFileBuffers(file.get()))
        error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    if (error == 0)
        error = placement::nt::renameRelative(file.get(), directory_.handle(), name.c_str(), name.size(), true);
    if (error != 0) deleteWhenClosed(file.get());
    return error;
}

DWORD PrivateFolder::remove(const std::wstring& name) const {
    std::lock_guard<std::mutex> hold(lock_);
    return directory_.deleteFile(name);
}

// The lock is the open handle itself: with no sharing, a second opener gets a sharing violation
// and thus Busy. The mutex covers only the opening, while the lock lasts as long as the handle in
// the returned DumpLock. Any other failure, a folder that is not open or a name that is not plain
// gives a default DumpLock.
DumpLock PrivateFolder::lock(const std::wstring& name) const {
    std::lock_guard<std::mutex> hold(lock_);
    if (!directory_.isOpen() || !placement::isPlainName(name)) return DumpLock();
    HANDLE opened = nullptr;
    const DWORD error = placement::nt::openRelative(
        directory_.handle(), name.c_str(), name.size(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, OpenOrCreate,
        placement::nt::NonDirectoryFile | placement::nt::OpenReparsePoint | placement::nt::DeleteOnClose,
        FILE_ATTRIBUTE_HIDDEN, opened);
    if (error == 0) return DumpLock(DumpLock::Outcome::Held, UniqueHandle(opened));
    // Held by another, or being deleted by its last holder.
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED)
        return DumpLock(DumpLock::Outcome::Busy, UniqueHandle());
    return DumpLock();
}

std::vector<std::wstring> PrivateFolder::namesEndingWith(const std::wstring& suffix) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::wstring> names;
    if (!directory_.isOpen()) return names;
    // Names only: each is opened relative to the folder's handle.
    WIN32_FIND_DATAW found = {};
    velmor::lumo::osdep::UniqueFindHandle search(FindFirstFileW(directory_.pathOf(L"*" + suffix).c_str(), &found));
    if (!search) return names;
    do {
        const std::wstring name = found.cFileName;
        // The search pattern can also match a file's short 8.3 name and ignores case, so the
        // ending is compared again, exactly. With the suffix ".txt", "a.txt" is kept, while
        // "A.TXT" and a file named just ".txt" are not.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    } while (FindNextFileW(search.get(), &found));
    return names;
}

}  // namespace ZEFR
