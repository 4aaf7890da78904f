// A directory that code with more rights than a user works in for that user
// (the crash server running as LocalSystem, writing another user's dumps).
// It is opened one name at a time from the root of its volume, each name
// relative to the handle of the one before, and each part is checked on the
// handle that was opened; from then on everything done inside it (new
// files, opened files, renames, deletes) goes relative to the handle. A
// junction or link that the user swaps into the path after the check
// redirects nothing: the handle is the directory that was checked.
//
// No code with such rights reaches a user's folder by a path string: it
// goes through this type.
//
// Threads: an object is used by one thread at a time.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::placement {

struct DirectoryRules {
    // The user the work is done for: each step is checked against the
    // security of the part it acts on, with this token (identification
    // level is enough, TOKEN_QUERY). Null: the work is the caller's own and
    // the system checks the caller as usual.
    HANDLE userToken = nullptr;
    // A junction, symbolic link or any other reparse point on the way below
    // the volume's root refuses the directory (ERROR_CANT_ACCESS_FILE). Told
    // by the handle, opened without following it, and by the parent's own
    // listing (under Wine a Unix symbolic link shows only there). Without
    // it, links are followed.
    bool refuseLinks = false;
    // Missing parts are created, each only where the user may add a
    // subdirectory. Without it a missing part is ERROR_PATH_NOT_FOUND.
    bool createMissing = false;
    // The security the parts it creates get instead of what they would
    // inherit (not owned; valid while open() runs). Null: inherited.
    PSECURITY_DESCRIPTOR createdSecurity = nullptr;
};

class CheckedDirectory {
public:
    CheckedDirectory() = default;
    CheckedDirectory(CheckedDirectory&&) = default;
    CheckedDirectory& operator=(CheckedDirectory&&) = default;
    CheckedDirectory(const CheckedDirectory&) = delete;
    CheckedDirectory& operator=(const CheckedDirectory&) = delete;

    // Opens a directory in normal form (X:\a\b or \\server\share\a, as
    // placement::checkDirectoryText gives it) by the rules. Returns 0 or a
    // Win32 error: ERROR_PATH_NOT_FOUND (a part is missing),
    // ERROR_DIRECTORY (a part is a file), ERROR_CANT_ACCESS_FILE (a link
    // that the rules refuse), ERROR_ACCESS_DENIED (the user may not create a
    // file there, or a missing directory on the way), or what the system
    // said. With the user's token, the directory is accepted when that user
    // may create files in it.
    DWORD open(const std::wstring& directory, const DirectoryRules& rules);
    // The same for the names below a directory already open (`relative`:
    // single names separated by backslashes; empty: base itself again), by
    // these rules from there on: how base was reached is base's own
    // business. base may be this object.
    DWORD openBelow(const CheckedDirectory& base, const std::wstring& relative, const DirectoryRules& rules);

    bool isOpen() const { return static_cast<bool>(handle_); }
    HANDLE handle() const { return handle_.get(); }
    // The directory as given to open().
    const std::wstring& path() const { return path_; }
    // "path\name", for the log and for the caller's messages; never to be
    // opened by privileged code.
    std::wstring pathOf(const std::wstring& name) const;

    // A new file of that single name, never one that exists
    // (ERROR_FILE_EXISTS): shared as asked, created with the attributes and
    // the extra create options (nt::DeleteOnClose, say). The handle is for
    // synchronous I/O.
    DWORD createFile(const std::wstring& name, ACCESS_MASK access, DWORD share, DWORD attributes, ULONG options,
                     velmor::lumo::osdep::UniqueHandle& file) const;
    // An existing file of that single name: a regular file, with one name
    // only (no hard link to something else), and, with refuseLinks, not a
    // link (ERROR_CANT_ACCESS_FILE).
    DWORD openFile(const std::wstring& name, ACCESS_MASK access, DWORD share,
                   velmor::lumo::osdep::UniqueHandle& file) const;
    // Deletes the entry of that single name, a file or a link itself, never
    // what a link points to. 0 also when there is none.
    DWORD deleteFile(const std::wstring& name) const;

    // The directories that open() created, in order from the outermost.
    size_t createdParts() const { return created_.size(); }
    // Removes them again, deepest first, where they are still empty and
    // still the directories that were created (opened again relative to
    // their parents, never through a link): what a trial leaves behind. The
    // directory itself is then closed. No handle with delete access is held
    // before, so others may list and open the parts meanwhile as they could
    // any directory.
    void removeCreatedParts();

    void close();

private:
    DWORD openNames(velmor::lumo::osdep::UniqueHandle start, const std::wstring& names, size_t position,
                    const std::wstring& path);
    DWORD openPart(HANDLE parent, const std::wstring& name, bool create, velmor::lumo::osdep::UniqueHandle& part);
    DWORD checkPart(HANDLE parent, const std::wstring& name, HANDLE part) const;

    DirectoryRules rules_;
    std::wstring path_;
    velmor::lumo::osdep::UniqueHandle handle_;
    struct CreatedPart {
        velmor::lumo::osdep::UniqueHandle parent;
        std::wstring name;
        uint64_t fileId = 0;
    };
    std::vector<CreatedPart> created_;  // outermost first
    static void removeCreatedPart(const CreatedPart& part);
};

// Whether the user of the token may have the access to the object (a file
// or directory handle opened with READ_CONTROL): an access check against the
// object's own security. 0, ERROR_ACCESS_DENIED, or the error that kept the
// check from being made.
DWORD checkUserAccess(HANDLE userToken, HANDLE object, ACCESS_MASK desired);
// The same against a security descriptor in hand.
DWORD checkDescriptorAccess(HANDLE userToken, PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK desired);

// Whether two open handles are the same file: the same volume and file id.
bool isSameFile(HANDLE one, HANDLE other);

// Gives an open file (with DELETE access) the single name `name` in the
// directory, never over an existing file (ERROR_ALREADY_EXISTS). Allocates
// nothing: the last step of a dump writer.
DWORD renameFileInto(HANDLE file, HANDLE directory, const wchar_t* name, size_t length) noexcept;

}  // namespace ZEFR::placement
