#pragma once
// The dumps of other users than the uploader's: an uploader with more
// rights than their user (the crash server as a service) keeps their upload
// state and lock in a private folder of its own, and reaches the user's
// folder only through a handle opened a name at a time without following a
// link. Nothing it reads there names a file it acts on: the dump's name
// comes from its own state. In the user's folder it writes one thing, the
// mark that tells that user's zefr-upload to leave the dump to the server,
// and deletes nothing.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "placement/CheckedDirectory.h"
#include "upload/PrivateFolder.h"
#include "upload/UploadState.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

struct UsersDump {
    std::wstring userSid;
    // The folder the server placed and checked the dump in, in normal form.
    std::wstring directory;
    // "<dump id>.dmp"
    std::wstring fileName;

    std::wstring path() const {
        return directory.empty() || directory.back() == L'\\' ? directory + fileName : directory + L"\\" + fileName;
    }
};

// The dump that the server handed in for another user; empty, or why it is
// not one: a user that is no SID, a folder that is not an absolute path in
// normal form, a dump outside that folder, or a name that is not a single
// "<name>.dmp".
std::string makeUsersDump(const std::wstring& dumpPath, const std::wstring& userSid, const std::wstring& directory,
                          UsersDump& dump);

// The states of other users' dumps, in the uploader's private folder: one
// file per dump, named by a hash of its user and path, that names the dump,
// its user and its folder.
class UsersStateStore {
public:
    explicit UsersStateStore(std::wstring folder) : folder_(std::move(folder)) {}

    // Makes or opens the folder and checks it; empty, or why it is refused
    // (kept for problem()).
    std::string open();
    bool isOpen() const { return private_.isOpen(); }
    // Why the folder is not open.
    const std::string& problem() const { return problem_; }
    const std::wstring& folder() const { return folder_; }

    // Missing also for a file of another dump with the same name.
    StateFileRead read(const UsersDump& dump) const;
    // 0 or the error.
    DWORD write(const UsersDump& dump, const UploadState& state) const;
    void remove(const UsersDump& dump) const;
    DumpLock lock(const UsersDump& dump) const;

    struct Entry {
        std::wstring fileName;
        StateFileRead read;
        // The dump the file names; empty when it names none (problem: why).
        std::optional<UsersDump> dump;
        std::string problem;
    };
    // Every state file of the folder.
    std::vector<Entry> entries() const;
    void removeFile(const std::wstring& fileName) const;

private:
    static std::wstring keyOf(const UsersDump& dump);

    std::wstring folder_;
    PrivateFolder private_;
    std::string problem_ = "it was not opened";
};

// One attempt's reach into another user's dump folder: the folder opened one
// name at a time without following a link, and every file in it opened
// relative to that handle. Held for the attempt only: a folder held open is
// one the user's own pruning cannot remove.
class UsersDumpFolder {
public:
    // 0; ERROR_PATH_NOT_FOUND when the folder is gone; ERROR_CANT_ACCESS_FILE
    // for a link on the way; or what the system said.
    DWORD open(const UsersDump& dump);
    // The dump, for reading, shared so that the user may delete it meanwhile:
    // a plain file of one name only, not a link. ERROR_FILE_NOT_FOUND when it
    // is gone.
    DWORD openDump(velmor::lumo::osdep::UniqueHandle& file) const;
    // Whether the user's own zefr-upload holds the dump: its lock is there
    // beside it, whatever it is (a lock that is a link is never opened). A
    // forged one holds only that user's dump.
    bool lockedBeside() const;
    // Whether the user's own state beside the dump says it was sent. Only its
    // status is taken; a link or a file of two names is no state.
    bool sentBeside() const;
    // Leaves the mark beside the dump; 0 also when one is there.
    DWORD markHeld() const;
    // One of the dump's attachments, a file of that single name in the
    // folder <dump id> beside it, both reached relative to the folder's
    // handle without following a link, and, like the dump, a plain file of
    // one name. Shared so that the user may delete it meanwhile.
    DWORD openAttachment(const std::wstring& name, velmor::lumo::osdep::UniqueHandle& file);

private:
    placement::CheckedDirectory folder_;
    std::wstring fileName_;
    // Opened at the first attachment, for this attempt only.
    placement::CheckedDirectory attachments_;
};

}  // namespace ZEFR
