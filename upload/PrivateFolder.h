#pragma once
// A folder of the uploader's own that no other user may change: where an
// uploader with more rights than a dump's user (the crash server as a
// service) keeps that dump's upload state and lock, instead of beside the
// dump in a folder the user controls. Made with an access list that lets
// only the uploader's own user, LocalSystem and the administrators change
// it, and refused when it exists with an owner or an access list that lets
// anyone else do so. It is opened once, without following a link, and
// everything inside it is done relative to that handle, so that renaming
// the folder or one of its parents redirects nothing.
//
// Threads: open() first; then the other operations from any thread (each
// takes the object's lock, since a checked directory is used by one thread
// at a time).
#include <windows.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "placement/CheckedDirectory.h"
#include "upload/UploadState.h"

namespace ZEFR {

// The user of this process's token, as SID bytes; empty when it cannot be read.
std::vector<BYTE> processUserSid();
// "S-1-5-18"; empty for an empty or damaged SID.
std::wstring sidText(const std::vector<BYTE>& sid);

// Who else than the own user, LocalSystem and the administrators may
// change a folder with this security descriptor: its owner when it is
// another, an access entry that grants another a right to add, delete,
// rename or change anything in it (inherited by its files included), or a
// missing access list. Empty when nobody else may.
std::string whoElseMayChange(PSECURITY_DESCRIPTOR descriptor, PSID ownUser);

// The same for an existing folder, read from a handle opened without
// following a link; or why it cannot be opened so.
std::string whoElseMayChangeFolder(const std::wstring& folder, PSID ownUser);

class PrivateFolder {
public:
    PrivateFolder() = default;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // Makes the folder (and its parent, once) when it is missing, opens it and
    // checks it. Empty on success, else why it is not used.
    std::string open(const std::wstring& folder);
    bool isOpen() const { return directory_.isOpen(); }
    const std::wstring& path() const { return directory_.path(); }

    // A file of that single name, whole; nothing when it is missing (error
    // ERROR_FILE_NOT_FOUND), larger than maxSize (ERROR_FILE_TOO_LARGE), or
    // not a plain file of one name.
    std::optional<std::string> read(const std::wstring& name, DWORD maxSize, DWORD* error) const;
    // Replaces the file as a whole: a new file renamed over the old one, so a
    // crash midway leaves the old text or the new. 0 or the error.
    DWORD replace(const std::wstring& name, const std::string& text) const;
    // 0 also when there is none.
    DWORD remove(const std::wstring& name) const;
    // A lock file of that name, opened without sharing and deleted when closed.
    DumpLock lock(const std::wstring& name) const;
    // The names of the files that end with the suffix.
    std::vector<std::wstring> namesEndingWith(const std::wstring& suffix) const;

private:
    mutable std::mutex lock_;
    placement::CheckedDirectory directory_;
};

}  // namespace ZEFR
