#pragma once
// The upload state of one dump, kept in a small hidden file beside it, so that
// a restarted server knows what is still to send and nothing goes twice;
// where the dump's folder cannot be written, in the uploader's own state
// folder instead. Another user's dump keeps its state in the uploader's
// private folder alone (UsersDumps.h). The URL is stored masked only; the key
// never reaches the disk.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "upload/FormPart.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

// WaitingForConsent: the dump's host asks the user's consent and none is
// given yet (or it was refused): nothing was sent, and the dump goes once
// consent is given. Never a failure.
enum class UploadStatus { Queued, Sent, Failed, WaitingForConsent };

// Queued or waiting for consent: still to be sent.
inline bool isStillToSend(UploadStatus status) {
    return status == UploadStatus::Queued || status == UploadStatus::WaitingForConsent;
}

struct UploadState {
    UploadStatus status = UploadStatus::Queued;
    unsigned attempts = 0;
    // Milliseconds since 1970-01-01 UTC.
    uint64_t nextAttemptMs = 0;
    std::string maskedUrl;
    // The last answer, as "HTTP 500: <body>" or "error 12029".
    std::string answer;
    // The service's id of the event, from its 2xx answer.
    std::string eventId;
    // The form parts that came with the dump, so a later attempt sends them too.
    FormParts parts;
};

const char* statusName(UploadStatus status);

// <directory>\.<dump file name>.upload
std::wstring uploadStatePath(const std::wstring& dumpPath);
// The names beside a dump of that file name: its state ".<name>.upload", its
// lock ".<name>.upload.lock", and the mark ".<name>.upload-held" that a
// crash server leaves beside another user's dump that it sends itself, so
// that zefr-upload run by that user leaves the dump to it.
std::wstring uploadStateName(const std::wstring& dumpFileName);
std::wstring uploadLockName(const std::wstring& dumpFileName);
std::wstring heldMarkName(const std::wstring& dumpFileName);
// <directory>\.<dump file name>.upload-held
std::wstring heldMarkPath(const std::wstring& dumpPath);
bool isUploadStateFileName(const std::wstring& fileName);
// The dump that a state file beside it belongs to.
std::wstring dumpPathOfStateFile(const std::wstring& statePath);

// Replaces the state file beside the dump as a whole (a new file moved over
// the old one), so a crash midway leaves the old state or the new one.
bool writeUploadState(const std::wstring& dumpPath, const UploadState& state);
// The state beside the dump; nothing when it is missing or damaged.
std::optional<UploadState> readUploadState(const std::wstring& dumpPath);

enum class StateFileKind { Missing, Damaged, Good };

struct StateFileRead {
    StateFileKind kind = StateFileKind::Missing;
    UploadState state;
    // Why a damaged file was not taken: "empty", "a NUL byte", ...
    std::string problem;
    // The dump that a file of the own state folder names.
    std::wstring dumpPath;
    // Another user's dump, in the uploader's folder for those: that user
    // (SID text) and the folder the dump was placed in.
    std::wstring userSid;
    std::wstring dumpDirectory;
};

// Reads one state file, telling a missing file from a damaged one.
StateFileRead readUploadStateFile(const std::wstring& statePath);
// The same for a state file's text.
StateFileRead parseUploadState(const std::string& text);
// A state file's text; the dump, its user and its folder are written where
// given (the files of the uploader's own folders).
std::string uploadStateText(const UploadState& state, const std::wstring& dumpPath = std::wstring(),
                            const std::wstring& userSid = std::wstring(),
                            const std::wstring& directory = std::wstring());
// The name of a dump's state in a state folder: a hash of the text (a path,
// folded as the file system compares it).
std::wstring stateKeyOf(const std::wstring& text);
// The largest state file that is read.
constexpr unsigned long kMaxUploadStateSize = 256 * 1024;

// Who may send a dump now: held while this object lives (the lock is a file
// opened without sharing and deleted when closed).
class DumpLock {
public:
    enum class Outcome { Held, Busy, Unavailable };

    DumpLock() = default;
    DumpLock(Outcome outcome, velmor::lumo::osdep::UniqueHandle file) : outcome_(outcome), file_(std::move(file)) {}

    Outcome outcome() const { return outcome_; }

private:
    Outcome outcome_ = Outcome::Unavailable;
    velmor::lumo::osdep::UniqueHandle file_;
};

// The states of every dump of an uploader: beside each dump where its folder
// can be written, else in the own folder, keyed by the dump's path.
class UploadStateStore {
public:
    enum class Where { Beside, OwnFolder, Nowhere };

    // An empty folder keeps states only beside the dumps.
    explicit UploadStateStore(std::wstring ownFolder);

    const std::wstring& ownFolder() const { return ownFolder_; }

    // The own folder's state of the dump if it has one, else the one beside.
    StateFileRead read(const std::wstring& dumpPath) const;
    Where write(const std::wstring& dumpPath, const UploadState& state) const;
    void remove(const std::wstring& dumpPath) const;

    // The dump's lock beside it; where that folder cannot be written, in the
    // own folder. Busy while another uploader (or thread) holds it.
    DumpLock lock(const std::wstring& dumpPath) const;

    // The state files of a dump folder, and the own folder's files.
    static std::vector<std::wstring> stateFilesIn(const std::wstring& directory);
    std::vector<std::wstring> ownStateFiles() const;
    // Removes the state files (beside the dumps of `directory`, and in the
    // own folder for any dump) whose dump is gone; returns those dumps.
    std::vector<std::wstring> removeOrphans(const std::wstring& directory) const;

private:
    std::wstring ownStatePath(const std::wstring& dumpPath, const wchar_t* suffix) const;
    bool makeOwnFolder() const;

    std::wstring ownFolder_;
};

// The own state folder of an uploader whose queue index is at indexPath:
// "upload-state" beside it; empty for an empty path.
std::wstring stateFolderBeside(const std::wstring& indexPath);
// Where such an uploader keeps the states of other users' dumps:
// "upload-users" beside its queue index; empty for an empty path.
std::wstring usersStateFolderBeside(const std::wstring& indexPath);

uint64_t currentTimeMs();
// "2026-12-24T05:10:00.123Z"
std::string utcText(uint64_t ms);

}  // namespace ZEFR
