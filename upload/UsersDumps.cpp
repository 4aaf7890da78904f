/*
 * Vets dumps that belong to other users, keeps their upload states in a private folder and reads
 * the files in those users' folders. makeUsersDump checks three plain texts and turns them into
 * the UsersDump that the two classes work on. UsersStateStore derives the names of a state and its
 * lock from that struct, and compares what it reads back with the dump asked for. UsersDumpFolder
 * needs open() first, because its other methods work relative to the handle and file name that
 * open() sets. Its calls fold the two system codes for a missing name into one.
 */
#include "upload/UsersDumps.h"

#include <sddl.h>

#include "placement/DumpPlacement.h"
#include "placement/NtFiles.h"
#include "upload/ReportFormParts.h"
#include "upload/TextFile.h"

namespace ZEFR {
namespace {

using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;

// entries() lists names by this ending; a lock ends in ".upload.lock" and so is not taken for a
// state.
const wchar_t kStateSuffix[] = L".upload";
const wchar_t kLockSuffix[] = L".upload.lock";

// Ordinal comparison without regard to case, so "A.DMP" equals "a.dmp"; texts of different length
// are unequal without a call.
bool sameText(const std::wstring& one, const std::wstring& other) {
    return one.size() == other.size() && CompareStringOrdinal(one.c_str(), static_cast<int>(one.size()), other.c_str(),
                                                              static_cast<int>(other.size()), TRUE) == CSTR_EQUAL;
}

// The converted SID is thrown away, since only the success counts; the system allocates it with
// LocalAlloc, so the owner has to free it.
bool isSid(const std::wstring& text) {
    PSID raw = nullptr;
    if (text.empty() || !ConvertStringSidToSidW(text.c_str(), &raw)) return false;
    UniqueLocalMemory sid(raw);
    return true;
}

bool isMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

// `dump` is filled only after the last check has passed, so a refusal leaves it as the caller gave
// it.
std::string makeUsersDump(const std::wstring& dumpPath, const std::wstring& userSid, const std::wstring& directory,
                          UsersDump& dump) {
    if (!isSid(userSid)) return "its user is not a SID";
    std::wstring normalized;
    const placement::DirectoryProblem problem = placement::checkDirectoryText(directory, normalized);
    if (problem != placement::DirectoryProblem::None)
        return std::string("its folder is not usable (") + placement::describe(problem) + ")";
    // A volume's root keeps its backslash in normal form.
    const std::wstring folder = normalized.back() == L'\\' ? normalized.substr(0, normalized.size() - 1) : normalized;
    // For C:\a.dmp the text before the last backslash is "C:", which is why the root "C:\" was cut
    // to "C:" for this comparison.
    const size_t slash = dumpPath.find_last_of(L'\\');
    if (slash == std::wstring::npos || !sameText(dumpPath.substr(0, slash), folder))
        return "it does not lie in the folder it was placed in";
    const std::wstring name = dumpPath.substr(slash + 1);
    // The name has to be longer than these four characters: "a.dmp" passes and a bare ".dmp" is
    // refused.
    const std::wstring extension = L".dmp";
    if (!placement::isPlainName(name) || placement::isDeviceName(name) || name.size() <= extension.size() ||
        !sameText(name.substr(name.size() - extension.size()), extension))
        return "its name is not a single <dump id>.dmp";
    dump.userSid = userSid;
    // The normal form is kept with a root's backslash; path() adds a separator only where there is
    // none.
    dump.directory = normalized;
    dump.fileName = name;
    return std::string();
}

std::string UsersStateStore::open() {
    problem_ =
        folder_.empty() ? "no folder is named for them (the uploader keeps no queue index)" : private_.open(folder_);
    return problem_;
}

// The user is part of the hashed text, so the same path under two users gives two states and two
// locks.
std::wstring UsersStateStore::keyOf(const UsersDump& dump) { return stateKeyOf(dump.userSid + L"|" + dump.path()); }

StateFileRead UsersStateStore::read(const UsersDump& dump) const {
    DWORD error = 0;
    const auto text = private_.read(keyOf(dump) + kStateSuffix, kMaxUploadStateSize, &error);
    if (!text) {
        // A file that is gone is an ordinary first attempt; other errors become Damaged, so the
        // caller can tell the two apart.
        if (isMissing(error)) return StateFileRead();
        StateFileRead damaged;
        damaged.kind = StateFileKind::Damaged;
        damaged.problem = error == ERROR_FILE_TOO_LARGE ? "larger than 256 KB" : "cannot be read";
        return damaged;
    }
    StateFileRead read = parseUploadState(*text);
    // The name is only a hash, so the contents decide: a good state that names another path or
    // user is reported as Missing, while a damaged one is passed on with its problem.
    if (read.kind == StateFileKind::Good &&
        (!sameText(read.dumpPath, dump.path()) || !sameText(read.userSid, dump.userSid)))
        return StateFileRead();
    return read;
}

DWORD UsersStateStore::write(const UsersDump& dump, const UploadState& state) const {
    if (!private_.isOpen()) return ERROR_PATH_NOT_FOUND;
    // Path, user and folder are written along with the state because entries() has nothing else to
    // rebuild the dump from.
    return private_.replace(keyOf(dump) + kStateSuffix,
                            uploadStateText(state, dump.path(), dump.userSid, dump.directory));
}

void UsersStateStore::remove(const UsersDump& dump) const { private_.remove(keyOf(dump) + kStateSuffix); }

DumpLock UsersStateStore::lock(const UsersDump& dump) const { return private_.lock(keyOf(dump) + kLockSuffix); }

std::vector<UsersStateStore::Entry> UsersStateStore::entries() const {
    std::vector<Entry> result;
    for (const std::wstring& name : private_.namesEndingWith(kStateSuffix)) {
        Entry entry;
        entry.fileName = name;
        DWORD error = 0;
        const auto text = private_.read(name, kMaxUploadStateSize, &error);
        if (!text) {
            // The file vanished between the listing and this read, so there is no entry to report.
            if (isMissing(error)) continue;
            entry.read.kind = StateFileKind::Damaged;
            entry.read.problem = error == ERROR_FILE_TOO_LARGE ? "larger than 256 KB" : "cannot be read";
        } else {
            entry.read = parseUploadState(*text);
        }
        if (entry.read.kind == StateFileKind::Damaged) {
            // A damaged file stays in the result with its file name, so that the caller can hand
            // it to removeFile().
            entry.problem = entry.read.problem;
        } else {
            UsersDump dump;
            // What the file claims passes the same checks as a dump newly handed in; `dump` stays
            // empty if one fails.
            entry.problem = makeUsersDump(entry.read.dumpPath, entry.read.userSid, entry.read.dumpDirectory, dump);
            // A file under another name than its dump's is not that dump's.
            if (entry.problem.empty() && !sameText(name, keyOf(dump) + kStateSuffix))
                entry.problem = "its name is not that of the dump it names";
            if (entry.problem.empty()) entry.dump = dump;
        }
        result.push_back(std::move(entry));
    }
    return result;
}

void UsersStateStore::removeFile(const std::wstring& fileName) const { private_.remove(fileName); }

DWORD UsersDumpFolder::open(const UsersDump& dump) {
    fileName_ = dump.fileName;
    placement::DirectoryRules rules;
    rules.refuseLinks = true;
    const DWORD error = folder_.open(dump.directory, rules);
    return isMissing(error) ? ERROR_PATH_NOT_FOUND : error;
}

DWORD UsersDumpFolder::openDump(UniqueHandle& file) const {
    // Writing is not shared, so the open fails while somebody has the dump open for writing.
    const DWORD error = folder_.openFile(fileName_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, file);
    return isMissing(error) ? ERROR_FILE_NOT_FOUND : error;
}

bool UsersDumpFolder::lockedBeside() const {
    const std::wstring name = uploadLockName(fileName_);
    DWORD attributes = 0;
    uint64_t fileId = 0;
    // The folder's own listing: nothing is opened, so a link leads nowhere.
    const DWORD error = placement::nt::entryOf(folder_.handle(), name.c_str(), name.size(), attributes, fileId);
    // Only a name that is surely absent counts as free; if the listing fails for another reason,
    // the dump is taken as locked.
    return !isMissing(error);
}

bool UsersDumpFolder::sentBeside() const {
    UniqueHandle file;
    if (folder_.openFile(uploadStateName(fileName_), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, file) != 0)
        return false;
    const auto text = readSmallFileFrom(file.get(), kMaxUploadStateSize);
    if (!text) return false;
    const StateFileRead read = parseUploadState(*text);
    return read.kind == StateFileKind::Good && read.state.status == UploadStatus::Sent;
}

DWORD UsersDumpFolder::markHeld() const {
    UniqueHandle mark;
    // Hidden, as the states beside dumps are, so that pruning passes it by.
    const DWORD error = folder_.createFile(heldMarkName(fileName_), GENERIC_WRITE, 0, FILE_ATTRIBUTE_HIDDEN, 0, mark);
    // A mark left by an earlier call serves as well, so calling this again is no error.
    if (error == ERROR_FILE_EXISTS) return 0;
    if (error != 0) return error;
    // The text is for a person who opens the file, as zefr-upload tests only that the mark exists;
    // the size less one leaves out the closing NUL.
    static const char kText[] = "zefr-upload-held 1\r\nThe crash server sends this dump; zefr-upload leaves it.\r\n";
    DWORD written = 0;
    if (!WriteFile(mark.get(), kText, sizeof(kText) - 1, &written, nullptr)) return GetLastError();
    return 0;
}

DWORD UsersDumpFolder::openAttachment(const std::wstring& name, UniqueHandle& file) {
    if (!placement::isPlainName(name) || placement::isDeviceName(name)) return ERROR_INVALID_NAME;
    // The attachment folder is opened once and reused by later calls, which is right as long as
    // fileName_ stays the same.
    if (!attachments_.isOpen()) {
        const std::wstring stem = attachmentFolderName(fileName_);
        if (stem.empty()) return ERROR_INVALID_NAME;
        placement::DirectoryRules rules;
        rules.refuseLinks = true;
        const DWORD error = attachments_.openBelow(folder_, stem, rules);
        if (error != 0) return isMissing(error) ? ERROR_PATH_NOT_FOUND : error;
    }
    const DWORD error = attachments_.openFile(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, file);
    return isMissing(error) ? ERROR_FILE_NOT_FOUND : error;
}

}  // namespace ZEFR
