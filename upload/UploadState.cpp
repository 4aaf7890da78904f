/*
 * Keeps a small text record of each dump's upload, so that attempts, the next due time and the
 * form parts outlast the process. A record lies as a dot file beside its dump or, where that
 * folder cannot be written, in the store's own folder under a hash of the dump's path. Writing
 * goes through uploadStateText and replaceFile, reading through readUploadStateFile and
 * parseUploadState, which tells a missing file from a damaged one. UploadStateStore chooses
 * between the two places, and its read, write and lock must agree on that choice. The lock is a
 * separate step: read and write do not take it themselves.
 */
#include "upload/UploadState.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "upload/TextFile.h"
#include "upload/Utf8.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {
namespace {

using velmor::lumo::osdep::UniqueHandle;

// The header must start with the stem below: a first line that has the stem but is not this header
// is reported as an unknown version, not as a foreign file.
const char kHeader[] = "zefr-upload-state 1";
const char kHeaderStem[] = "zefr-upload-state ";
const wchar_t kSuffix[] = L".upload";
const wchar_t kLockSuffix[] = L".lock";
// FILETIME ticks (100 ns) from 1601-01-01 to 1970-01-01.
const uint64_t kUnixEpochTicks = 116444736000000000ull;

// Keeps a value on one line, as the format has one key=value per line. The backslash is doubled so
// that the result can be undone: C:\new is stored as C:\\new, where a single backslash would come
// back as a line break before "ew".
std::string escape(const std::string& value) {
    std::string result;
    for (char c : value) {
        if (c == '\\')
            result += "\\\\";
        else if (c == '\n')
            result += "\\n";
        else if (c == '\r')
            result += "\\r";
        else
            result += c;
    }
    return result;
}

std::string unescape(const std::string& value) {
    std::string result;
    for (size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            result += value[i];
            continue;
        }
        const char next = value[++i];
        // A doubled backslash gives one back, and so does an unknown escape give its second
        // character without the backslash.
        result += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return result;
}

// Turns the text made by utcText back into milliseconds since 1970; nothing when fewer than the 7
// numbers are found.
std::optional<uint64_t> parseUtcText(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &year, &month, &day, &hour, &minute, &second,
                    &milli) != 7)
        return std::nullopt;
    SYSTEMTIME time = {};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    time.wMilliseconds = static_cast<WORD>(milli);
    FILETIME file = {};
    // Windows refuses impossible dates here, such as month 13, so the fields need no range checks
    // of their own.
    if (!SystemTimeToFileTime(&time, &file)) return std::nullopt;
    const uint64_t ticks = (uint64_t(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    // 10000 ticks of 100 ns make a millisecond: half past the first second of 1970 is 15000000
    // ticks after the epoch and gives 1500. An earlier time becomes 0, as the unsigned subtraction
    // would wrap to a huge one.
    return ticks < kUnixEpochTicks ? 0 : (ticks - kUnixEpochTicks) / 10000;
}

std::optional<UploadStatus> parseStatus(const std::string& text) {
    if (text == "queued") return UploadStatus::Queued;
    if (text == "sent") return UploadStatus::Sent;
    if (text == "failed") return UploadStatus::Failed;
    if (text == "waiting-for-consent") return UploadStatus::WaitingForConsent;
    return std::nullopt;
}

}  // namespace

// These words are what the state file holds, so they must stay the same as those parseStatus
// accepts; a word missing there makes the whole file damaged.
const char* statusName(UploadStatus status) {
    switch (status) {
    case UploadStatus::Queued: return "queued";
    case UploadStatus::Sent: return "sent";
    case UploadStatus::Failed: return "failed";
    case UploadStatus::WaitingForConsent: return "waiting-for-consent";
    }
    return "queued";
}

// C:\d\a.dmp gives C:\d\.a.dmp.upload: the folder is kept and the dot goes before the file name.
// dumpPathOfStateFile undoes this, so the two must change together.
std::wstring uploadStatePath(const std::wstring& dumpPath) {
    const size_t slash = dumpPath.find_last_of(L"\\/");
    const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    return dumpPath.substr(0, nameStart) + L"." + dumpPath.substr(nameStart) + kSuffix;
}

std::wstring uploadStateName(const std::wstring& dumpFileName) { return L"." + dumpFileName + kSuffix; }

// The name ends in .lock, so isUploadStateFileName does not take a lock for a state.
std::wstring uploadLockName(const std::wstring& dumpFileName) { return uploadStateName(dumpFileName) + kLockSuffix; }

// The ending differs from the state's, so a mark is not listed among the state files either.
std::wstring heldMarkName(const std::wstring& dumpFileName) { return L"." + dumpFileName + L".upload-held"; }

std::wstring heldMarkPath(const std::wstring& dumpPath) {
    const size_t slash = dumpPath.find_last_of(L"\\/");
    const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    return dumpPath.substr(0, nameStart) + heldMarkName(dumpPath.substr(nameStart));
}

// More than suffix and dot are needed, so at least one character of a dump name must be left
// between them: "..upload" is refused. This also keeps the index arithmetic in dumpPathOfStateFile
// in range.
bool isUploadStateFileName(const std::wstring& fileName) {
    const size_t suffixLength = wcslen(kSuffix);
    return fileName.size() > suffixLength + 1 && fileName[0] == L'.' &&
           fileName.compare(fileName.size() - suffixLength, suffixLength, kSuffix) == 0;
}

std::wstring dumpPathOfStateFile(const std::wstring& statePath) {
    const size_t slash = statePath.find_last_of(L"\\/");
    const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    const std::wstring name = statePath.substr(nameStart);
    if (!isUploadStateFileName(name)) return std::wstring();
    // Drops the leading dot and the suffix: .a.dmp.upload has 13 characters, less 1 and 7 leaves
    // the 5 of a.dmp.
    return statePath.substr(0, nameStart) + name.substr(1, name.size() - 1 - wcslen(kSuffix));
}

// Milliseconds since 1970 in UTC, the same scale as nextAttemptMs in the state. It is the system
// clock, so it can jump when the clock is set.
uint64_t currentTimeMs() {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - kUnixEpochTicks) / 10000;
}

std::string utcText(uint64_t ms) {
    // The reverse of parseUtcText, exact to the millisecond. A time of 0 is written as
    // 1970-01-01T00:00:00.000Z and reads back as 0.
    const uint64_t ticks = ms * 10000 + kUnixEpochTicks;
    FILETIME file = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME time = {};
    FileTimeToSystemTime(&file, &time);
    char text[40];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", time.wYear, time.wMonth, time.wDay,
                  time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    return text;
}

namespace {

// A new file moved over the old one.
bool replaceFile(const std::wstring& finalPath, const std::string& text) {
    // The new file lies in the same folder, hence on the same volume, where the move is a rename.
    // A reader then finds the old text or the new one, not half of it. A .new file left by an
    // interrupted write is simply overwritten.
    const std::wstring newPath = finalPath + L".new";
    {
        // Hidden, so that the dump directory's pruning neither counts nor removes it.
        UniqueHandle file(
            CreateFileW(newPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr));
        if (!file) return false;
        DWORD written = 0;
        // Flushed before the move, so that the final name does not come to stand for text that has
        // not reached the disk.
        if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written != text.size() || !FlushFileBuffers(file.get())) {
            // The error is saved because the clean-up calls can overwrite it and write() passes it
            // on to its caller. The handle must be closed before the delete: the file was opened
            // without sharing.
            const DWORD error = GetLastError();
            file.reset();
            DeleteFileW(newPath.c_str());
            SetLastError(error);
            return false;
        }
    }
    // By now the block above has closed the handle; with it still open the move would fail with a
    // sharing violation.
    if (!MoveFileExW(newPath.c_str(), finalPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(newPath.c_str());
        SetLastError(error);
        return false;
    }
    return true;
}

// Carries a short reason for the reader of the result; the state in it keeps its defaults.
StateFileRead damaged(const char* problem) {
    StateFileRead read;
    read.kind = StateFileKind::Damaged;
    read.problem = problem;
    return read;
}

// A directory of that name does not count as the file.
bool fileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// FNV-1a over the path as the file system compares it (case folded).
std::wstring stateKeyOf(const std::wstring& path) {
    // Slashes and case are folded first, so C:/Dumps/A.dmp and c:\dumps\a.dmp get the same key.
    // The hash takes in a whole UTF-16 unit per step. Two different paths can still share a key,
    // which is why read() compares the path stored in the file.
    uint64_t hash = 14695981039346656037ull;
    for (wchar_t c : path) {
        const wchar_t folded = static_cast<wchar_t>(std::towlower(c == L'/' ? L'\\' : c));
        hash = (hash ^ static_cast<uint64_t>(folded)) * 1099511628211ull;
    }
    // 64 bits are 16 hexadecimal digits, padded with zeros, and the terminator fits as well.
    wchar_t text[20];
    std::swprintf(text, 20, L"%016llx", static_cast<unsigned long long>(hash));
    return text;
}

namespace {

// Held, or busy when another holder has it (a lock being deleted by its last
// holder is busy too); nothing when the folder takes no file.
std::optional<DumpLock> tryLock(const std::wstring& path) {
    // The share mode of 0 is the lock: a second open fails while the handle lives. Delete-on-close
    // removes the file with its last handle, also when the process ends abruptly, so there is no
    // stale lock to clear. OPEN_ALWAYS takes over a file that nobody has open.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (file) return DumpLock(DumpLock::Outcome::Held, std::move(file));
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return DumpLock(DumpLock::Outcome::Busy, UniqueHandle());
    if (error == ERROR_ACCESS_DENIED) {
        // Refused for a lock file that is there (or being deleted, which
        // Windows refuses to look at too): held. For none: the folder's rights.
        const bool there =
            GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES || GetLastError() == ERROR_ACCESS_DENIED;
        if (there) return DumpLock(DumpLock::Outcome::Busy, UniqueHandle());
    }
    // Nothing, unlike busy, lets lock() try the other folder.
    return std::nullopt;
}

}  // namespace

std::string uploadStateText(const UploadState& state, const std::wstring& dumpPath, const std::wstring& userSid,
                            const std::wstring& directory) {
    // The dump, user and directory lines are written just when given. A file beside its dump needs
    // no dump line, as its name tells the dump; in the own folder the name is a hash and the line
    // is the way back to the path.
    std::string text = std::string(kHeader) + "\r\n";
    if (!dumpPath.empty()) text += "dump=" + escape(toUtf8(dumpPath)) + "\r\n";
    if (!userSid.empty()) text += "user=" + escape(toUtf8(userSid)) + "\r\n";
    if (!directory.empty()) text += "directory=" + escape(toUtf8(directory)) + "\r\n";
    text += std::string("status=") + statusName(state.status) + "\r\n";
    text += "attempts=" + std::to_string(state.attempts) + "\r\n";
    text += "next_attempt=" + utcText(state.nextAttemptMs) + "\r\n";
    text += "url=" + escape(state.maskedUrl) + "\r\n";
    text += "answer=" + escape(state.answer) + "\r\n";
    text += "event_id=" + escape(state.eventId) + "\r\n";
    for (const FormPart& part : state.parts) {
        // The name goes in unescaped and is cut at the first '=' on reading, so an invalid name is
        // left out instead of upsetting the line.
        if (isValidFormPartName(part.name)) text += "part=" + part.name + "=" + escape(part.value) + "\r\n";
    }
    return text;
}

bool writeUploadState(const std::wstring& dumpPath, const UploadState& state) {
    return replaceFile(uploadStatePath(dumpPath), uploadStateText(state));
}

// Missing and damaged look alike here; callers who must tell them apart use readUploadStateFile.
std::optional<UploadState> readUploadState(const std::wstring& dumpPath) {
    StateFileRead read = readUploadStateFile(uploadStatePath(dumpPath));
    if (read.kind != StateFileKind::Good) return std::nullopt;
    return read.state;
}

StateFileRead readUploadStateFile(const std::wstring& statePath) {
    DWORD error = 0;
    const auto text = readSmallFile(statePath, kMaxUploadStateSize, &error);
    if (!text) {
        // No file is the normal case for a dump without a record and is not reported as damage.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return StateFileRead();
        return damaged(error == ERROR_FILE_TOO_LARGE ? "larger than 256 KB" : "cannot be read");
    }
    return parseUploadState(*text);
}

StateFileRead parseUploadState(const std::string& text) {
    if (text.empty()) return damaged("empty");
    // The number and time parsers below work on C strings and would stop at a NUL without a word.
    if (text.find('\0') != std::string::npos) return damaged("a NUL byte");

    StateFileRead read;
    read.kind = StateFileKind::Good;
    UploadState& state = read.state;
    bool sawHeader = false, sawStatus = false;
    for (const std::string& line : splitLines(text)) {
        // The header has to be the very first line; nothing is taken from a file before it has
        // matched.
        if (!sawHeader) {
            if (line == kHeader) {
                sawHeader = true;
                continue;
            }
            return damaged(line.rfind(kHeaderStem, 0) == 0 ? "an unknown version" : "no state header");
        }
        const size_t equals = line.find('=');
        // Lines without '=' are skipped, and so are unknown keys further down, so an added key
        // does not make a file unreadable.
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "status") {
            const auto status = parseStatus(value);
            // The status decides what happens to the dump, so a bad one spoils the file, while a
            // bad number or time falls back to 0.
            if (!status) return damaged("a bad status");
            state.status = *status;
            sawStatus = true;
        } else if (key == "dump") {
            read.dumpPath = fromUtf8(unescape(value));
        } else if (key == "user") {
            read.userSid = fromUtf8(unescape(value));
        } else if (key == "directory") {
            read.dumpDirectory = fromUtf8(unescape(value));
        } else if (key == "attempts") {
            state.attempts = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "next_attempt") {
            // An unreadable time becomes 0, which lies in the past, so it does not hold back the
            // next attempt.
            state.nextAttemptMs = parseUtcText(value).value_or(0);
        } else if (key == "url") {
            state.maskedUrl = unescape(value);
        } else if (key == "answer") {
            state.answer = unescape(value);
        } else if (key == "event_id") {
            state.eventId = unescape(value);
        } else if (key == "part") {
            // A part line has two '=' that matter: part=product=App gives the value product=App
            // here, then the name product and the text App. Further ones belong to the text.
            const size_t nameEnd = value.find('=');
            if (nameEnd == std::string::npos) continue;
            FormPart part{value.substr(0, nameEnd), unescape(value.substr(nameEnd + 1))};
            if (isValidFormPartName(part.name)) state.parts.push_back(part);
        }
    }
    // A file cut short before its status line must not pass for a good one with a default status.
    if (!sawStatus) return damaged("no status");
    return read;
}

UploadStateStore::UploadStateStore(std::wstring ownFolder) : ownFolder_(std::move(ownFolder)) {}

// Without an own folder the path is empty, and callers take that as a sign to use the place beside
// the dump alone.
std::wstring UploadStateStore::ownStatePath(const std::wstring& dumpPath, const wchar_t* suffix) const {
    if (ownFolder_.empty()) return std::wstring();
    return ownFolder_ + L"\\" + stateKeyOf(dumpPath) + suffix;
}

bool UploadStateStore::makeOwnFolder() const {
    if (ownFolder_.empty()) return false;
    if (CreateDirectoryW(ownFolder_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    // Its parent too (the folder of the queue index), once.
    const size_t slash = ownFolder_.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return false;
    // The result is not looked at, as the second attempt below tells whether it helped. Just one
    // level is made; a deeper missing path fails.
    CreateDirectoryW(ownFolder_.substr(0, slash).c_str(), nullptr);
    return CreateDirectoryW(ownFolder_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// The own folder is asked first, because write() keeps a state there once it has one, and a file
// beside the dump may then be older. A damaged own file is returned as damaged and does not fall
// back to the one beside.
StateFileRead UploadStateStore::read(const std::wstring& dumpPath) const {
    const std::wstring own = ownStatePath(dumpPath, kSuffix);
    if (!own.empty()) {
        StateFileRead read = readUploadStateFile(own);
        // A file of another path with the same key is not this dump's.
        const bool otherDump =
            read.kind == StateFileKind::Good && _wcsicmp(read.dumpPath.c_str(), dumpPath.c_str()) != 0;
        if (read.kind != StateFileKind::Missing && !otherDump) return read;
    }
    StateFileRead read = readUploadStateFile(uploadStatePath(dumpPath));
    // The dump asked for is filled in, since a file beside it normally has no dump line.
    read.dumpPath = dumpPath;
    return read;
}

UploadStateStore::Where UploadStateStore::write(const std::wstring& dumpPath, const UploadState& state) const {
    const std::wstring own = ownStatePath(dumpPath, kSuffix);
    // Once kept in the own folder, a dump's state stays there.
    const bool ownFirst = !own.empty() && fileExists(own);
    if (!ownFirst && writeUploadState(dumpPath, state)) return Where::Beside;
    // Taken at once, because making the folder and writing there can change the last error.
    const DWORD besideError = GetLastError();
    if (!own.empty() && makeOwnFolder() && replaceFile(own, uploadStateText(state, dumpPath))) return Where::OwnFolder;
    // The caller sees the error of the place that was the first choice: the own folder when the
    // state already lived there, else the dump's folder.
    SetLastError(ownFirst ? GetLastError() : besideError);
    return Where::Nowhere;
}

// Both places are cleared, since an own file may have been started while an older one stayed
// beside the dump. A file that is not there is no problem.
void UploadStateStore::remove(const std::wstring& dumpPath) const {
    DeleteFileW(uploadStatePath(dumpPath).c_str());
    const std::wstring own = ownStatePath(dumpPath, kSuffix);
    if (!own.empty()) DeleteFileW(own.c_str());
}

DumpLock UploadStateStore::lock(const std::wstring& dumpPath) const {
    // Held and busy both end the search here. Going on to the own folder after busy would give two
    // processes a lock each for the same dump. The second place is for a folder that takes no lock
    // file, and others who try meet the same refusal and end up at the same own lock.
    if (auto beside = tryLock(uploadStatePath(dumpPath) + L".lock")) return std::move(*beside);
    const std::wstring own = ownStatePath(dumpPath, kLockSuffix);
    if (!own.empty() && makeOwnFolder()) {
        if (auto aside = tryLock(own)) return std::move(*aside);
    }
    return DumpLock();
}

std::vector<std::wstring> UploadStateStore::stateFilesIn(const std::wstring& directory) {
    std::vector<std::wstring> result;
    WIN32_FIND_DATAW found = {};
    velmor::lumo::osdep::UniqueFindHandle search(FindFirstFileW((directory + L"\\*.upload").c_str(), &found));
    if (!search) return result;
    do {
        // The pattern also matches names without the leading dot, which are not states of this
        // scheme, so the name is checked again.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && isUploadStateFileName(found.cFileName))
            result.push_back(directory + L"\\" + found.cFileName);
    } while (FindNextFileW(search.get(), &found));
    return result;
}

// Names here are a key and the suffix, without the leading dot, so isUploadStateFileName would
// refuse them and is not asked.
std::vector<std::wstring> UploadStateStore::ownStateFiles() const {
    std::vector<std::wstring> result;
    if (ownFolder_.empty()) return result;
    WIN32_FIND_DATAW found = {};
    velmor::lumo::osdep::UniqueFindHandle search(FindFirstFileW((ownFolder_ + L"\\*.upload").c_str(), &found));
    if (!search) return result;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            result.push_back(ownFolder_ + L"\\" + found.cFileName);
    } while (FindNextFileW(search.get(), &found));
    return result;
}

// Removes the states whose dump is gone and returns the paths of those dumps. A state that could
// not be deleted is not reported.
std::vector<std::wstring> UploadStateStore::removeOrphans(const std::wstring& directory) const {
    std::vector<std::wstring> removed;
    // The list is complete before the first delete, so removing files does not disturb a running
    // search.
    for (const std::wstring& statePath : stateFilesIn(directory)) {
        const std::wstring dumpPath = dumpPathOfStateFile(statePath);
        if (!dumpPath.empty() && !fileExists(dumpPath) && DeleteFileW(statePath.c_str())) removed.push_back(dumpPath);
    }
    // This goes through the whole own folder, not just the dumps of the given directory. The hash
    // cannot be turned back into a path, so the dump line must tell it; files that are damaged or
    // have no such line are left alone.
    for (const std::wstring& statePath : ownStateFiles()) {
        const StateFileRead read = readUploadStateFile(statePath);
        if (read.kind == StateFileKind::Good && !read.dumpPath.empty() && !fileExists(read.dumpPath) &&
            DeleteFileW(statePath.c_str()))
            removed.push_back(read.dumpPath);
    }
    return removed;
}

std::wstring stateFolderBeside(const std::wstring& indexPath) {
    if (indexPath.empty()) return std::wstring();
    const size_t slash = indexPath.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring(L".") : indexPath.substr(0, slash)) + L"\\upload-state";
}

// Built the same way as stateFolderBeside, under another name so that the two kinds of files do
// not mix.
std::wstring usersStateFolderBeside(const std::wstring& indexPath) {
    if (indexPath.empty()) return std::wstring();
    const size_t slash = indexPath.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring(L".") : indexPath.substr(0, slash)) + L"\\upload-users";
}

}  // namespace ZEFR
