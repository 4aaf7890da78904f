#include "upload/DumpUploader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "upload/DumpSender.h"
#include "upload/PrivateFolder.h"
#include "upload/ReportRequest.h"
#include "upload/Utf8.h"

namespace ZEFR {
namespace {

// Gives "C:\d" for "C:\d\a.dmp", and an empty string for a bare file name.
std::wstring directoryOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool fileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring ownStateFolder(const UploadOptions& options) {
    return options.stateFolder.empty() ? stateFolderBeside(options.queueIndexPath) : options.stateFolder;
}

std::wstring usersStateFolder(const UploadOptions& options) {
    return options.usersStateFolder.empty() ? usersStateFolderBeside(options.queueIndexPath) : options.usersStateFolder;
}

bool isMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

DumpUploader::DumpUploader(UploadOptions options)
    : options_(std::move(options)),
      target_(UploadTarget::of(options_.url, options_.service, options_.compression)),
      maskedUrl_(toUtf8(options_.url.masked())),
      poster_(options_.timeouts),
      policy_(options_.backoffBaseMs, options_.backoffCapMs),
      index_(options_.queueIndexPath),
      store_(ownStateFolder(options_)),
      users_(usersStateFolder(options_)) {
    recorder_ = std::thread([this] { record(); });
    const unsigned threads = std::max(1u, std::min(options_.parallelUploads, 8u));
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

DumpUploader::~DumpUploader() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    // Wakes the recorder, which still admits what is in incoming_, and the idle workers, which
    // leave at once. The lock is released before the joins because both kinds of thread need it to
    // finish.
    changed_.notify_all();
    recorder_.join();
    for (std::thread& worker : workers_) worker.join();
}

void DumpUploader::dropOrphansIn(const std::wstring& directory) {
    for (const std::wstring& dumpPath : store_.removeOrphans(directory))
        log("upload-dropped path=" + quoted(toUtf8(dumpPath)) + " reason=the dump no longer exists");
}

bool DumpUploader::resumeDump(const std::wstring& dumpPath) {
    const std::string path = quoted(toUtf8(dumpPath));
    const StateFileRead read = store_.read(dumpPath);
    if (read.kind == StateFileKind::Missing) return false;
    if (!fileExists(dumpPath)) {
        store_.remove(dumpPath);
        log("upload-dropped path=" + path + " reason=the dump no longer exists", UploadLogKind::Problem);
        return false;
    }
    UploadState state = read.state;
    if (read.kind == StateFileKind::Damaged) {
        // Sent once more rather than never.
        log("upload-state-damaged path=" + path + " reason=" + read.problem + "; queued again", UploadLogKind::Problem);
        state = UploadState();
        state.nextAttemptMs = currentTimeMs();
        state.maskedUrl = maskedUrl_;
        writeState(dumpPath, state, true);
    } else if (!isStillToSend(state.status)) {
        return false;
    }
    // A clock set back must not park a dump for longer than the cap.
    state.nextAttemptMs = std::min(state.nextAttemptMs, currentTimeMs() + options_.backoffCapMs);
    {
        // Handed to queue() meanwhile: the recorder takes it up from there.
        std::lock_guard<std::mutex> hold(lock_);
        if (!isKnown(dumpPath)) items_.push_back(Item{dumpPath, state, std::nullopt, false});
        recount();
    }
    changed_.notify_all();
    return true;
}

void DumpUploader::resume() {
    const std::string refused = users_.open();
    if (!refused.empty() && !users_.folder().empty())
        log("upload-users-folder-refused folder=" + quoted(toUtf8(users_.folder())) + " reason=" + refused +
                "; other users' dumps are not queued",
            UploadLogKind::Problem);
    std::vector<std::wstring> stillQueued;
    size_t picked = 0;
    auto noteQueued = [&stillQueued](const std::wstring& directory) {
        if (std::find(stillQueued.begin(), stillQueued.end(), directory) == stillQueued.end())
            stillQueued.push_back(directory);
    };
    // An earlier version queued other users' dumps like its own: a folder it
    // left in the index, or named in the own folder's states, is taken as the
    // uploader's own only where no other user may change it.
    const bool earlierIndex = index_.writtenByEarlierVersion();
    std::vector<BYTE> ownUser = earlierIndex ? processUserSid() : std::vector<BYTE>();
    std::vector<std::wstring> skipped;
    auto openToOthers = [&](const std::wstring& directory) {
        if (!earlierIndex) return false;
        auto same = [&directory](const std::wstring& other) { return _wcsicmp(other.c_str(), directory.c_str()) == 0; };
        if (std::find_if(skipped.begin(), skipped.end(), same) != skipped.end()) return true;
        const std::string who = whoElseMayChangeFolder(directory, ownUser.empty() ? nullptr : ownUser.data());
        if (who.empty()) return false;
        skipped.push_back(directory);
        log("upload-index-skipped directory=" + quoted(toUtf8(directory)) +
                " reason=listed by an earlier version, and " + who + "; no dump is picked up from there",
            UploadLogKind::Problem);
        return true;
    };
    for (const std::wstring& directory : index_.directories()) {
        if (openToOthers(directory)) continue;
        dropOrphansIn(directory);
        for (const std::wstring& statePath : UploadStateStore::stateFilesIn(directory)) {
            const std::wstring dumpPath = dumpPathOfStateFile(statePath);
            if (!resumeDump(dumpPath)) continue;
            noteQueued(directory);
            ++picked;
        }
    }
    // The dumps whose folders could not take their state.
    for (const std::wstring& statePath : store_.ownStateFiles()) {
        const StateFileRead read = readUploadStateFile(statePath);
        if (read.kind == StateFileKind::Damaged || read.dumpPath.empty()) {
            // No dump to queue again: the file does not say whose it is.
            DeleteFileW(statePath.c_str());
            log("upload-state-damaged path=" + quoted(toUtf8(statePath)) +
                    " reason=" + (read.problem.empty() ? std::string("no dump named") : read.problem) + "; removed",
                UploadLogKind::Problem);
            continue;
        }
        if (openToOthers(directoryOf(read.dumpPath)) || !resumeDump(read.dumpPath)) continue;
        noteQueued(directoryOf(read.dumpPath));
        ++picked;
    }
    picked += resumeUsersDumps();
    index_.replace(stillQueued);
    if (picked > 0) log("upload-resumed dumps=" + std::to_string(picked) + " url=" + maskedUrl_);
}

size_t DumpUploader::resumeUsersDumps() {
    size_t picked = 0;
    for (const UsersStateStore::Entry& entry : users_.entries()) {
        const std::string statePath = quoted(toUtf8(users_.folder() + L"\\" + entry.fileName));
        if (!entry.dump) {
            // Nothing to queue again: the file does not say which dump it is.
            users_.removeFile(entry.fileName);
            log("upload-state-damaged path=" + statePath + " reason=" + entry.problem + "; removed",
                UploadLogKind::Problem);
            continue;
        }
        const UsersDump& dump = *entry.dump;
        const std::string path = quoted(toUtf8(dump.path()));
        {
            UsersDumpFolder folder;
            velmor::lumo::osdep::UniqueHandle file;
            DWORD error = folder.open(dump);
            if (error == 0) error = folder.openDump(file);
            if (isMissing(error)) {
                users_.remove(dump);
                log("upload-dropped path=" + path + " reason=the dump no longer exists", UploadLogKind::Problem);
                continue;
            }
        }
        if (!isStillToSend(entry.read.state.status)) continue;
        UploadState state = entry.read.state;
        state.nextAttemptMs = std::min(state.nextAttemptMs, currentTimeMs() + options_.backoffCapMs);
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!isKnown(dump.path())) items_.push_back(Item{dump.path(), state, dump, false});
            recount();
        }
        changed_.notify_all();
        ++picked;
    }
    return picked;
}

void DumpUploader::queue(const std::wstring& dumpPath, const FormParts& attributes, const DumpOwner& owner) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (isKnown(dumpPath)) return;
        incoming_.push_back(Incoming{dumpPath, attributes, owner});
        recount();
    }
    changed_.notify_all();
}

// Needs the lock. It looks in all three places a dump passes through: waiting, being admitted, and
// in items_. Case is ignored, as in Windows file names, so "C:\D\a.dmp" and "c:\d\A.DMP" are one
// dump.
bool DumpUploader::isKnown(const std::wstring& dumpPath) const {
    auto same = [&dumpPath](const std::wstring& other) { return _wcsicmp(other.c_str(), dumpPath.c_str()) == 0; };
    if (same(admitting_)) return true;
    for (const Incoming& next : incoming_) {
        if (same(next.dumpPath)) return true;
    }
    for (const Item& item : items_) {
        if (same(item.dumpPath)) return true;
    }
    return false;
}

void DumpUploader::record() {
    resume();
    std::unique_lock<std::mutex> hold(lock_);
    resuming_ = false;
    changed_.notify_all();
    for (;;) {
        // What was handed in before the end is still written down.
        changed_.wait(hold, [this] { return stopping_ || !incoming_.empty(); });
        // The wait ends with nothing incoming only when stopping_ is set. A stop with three dumps
        // waiting therefore admits all three before the thread ends.
        if (incoming_.empty()) return;
        const Incoming next = incoming_.front();
        incoming_.pop_front();
        // Marks the dump while the lock is released and it is in neither list. Without this,
        // isKnown() would let a duplicate in and waitUntilIdle() could report idle too early.
        admitting_ = next.dumpPath;
        hold.unlock();
        std::optional<Item> item = admit(next);
        hold.lock();
        admitting_.clear();
        if (item) items_.push_back(std::move(*item));
        recount();
        changed_.notify_all();
    }
}

// The flag first marks the write that puts a dump into the queue. It keeps the notice about the
// fallback folder from being repeated at every attempt, and it selects what a lost write means:
// before sending, the queue entry exists in memory only; afterwards, a restart may repeat the
// upload.
void DumpUploader::writeState(const std::wstring& dumpPath, const UploadState& state, bool first) {
    const std::string path = quoted(toUtf8(dumpPath));
    switch (store_.write(dumpPath, state)) {
    case UploadStateStore::Where::Beside: break;
    case UploadStateStore::Where::OwnFolder:
        if (first)
            log("upload-state-aside path=" + path + " folder=" + quoted(toUtf8(store_.ownFolder())) +
                " reason=the dump's folder cannot be written");
        break;
    case UploadStateStore::Where::Nowhere:
        log("upload-state-not-written path=" + path + " error=" + std::to_string(GetLastError()) +
                " reason=" + (first ? "queued only until this process ends" : "a restart may send it again"),
            UploadLogKind::Problem);
        break;
    }
}

std::optional<DumpUploader::Item> DumpUploader::admit(const Incoming& next) {
    if (!next.owner.uploadersOwnUser) return admitUsersDump(next);
    const std::string path = quoted(toUtf8(next.dumpPath));
    std::optional<UploadState> state = stateToQueue(path, store_.read(next.dumpPath), next.attributes);
    if (!state) return std::nullopt;
    writeState(next.dumpPath, *state, true);
    const std::wstring directory = directoryOf(next.dumpPath);
    if (!index_.add(directory))
        log("upload-index-not-written directory=" + quoted(toUtf8(directory)), UploadLogKind::Problem);
    // The folder's pruning removes dumps, not their states.
    dropOrphansIn(directory);
    log("upload-queued path=" + path);
    return Item{next.dumpPath, *state, std::nullopt, false};
}

std::optional<UploadState> DumpUploader::stateToQueue(const std::string& path, const StateFileRead& earlier,
                                                      const FormParts& attributes) {
    UploadState state;
    if (earlier.kind == StateFileKind::Good) {
        if (!isStillToSend(earlier.state.status)) {
            log("upload-skipped path=" + path + " reason=already " + statusName(earlier.state.status));
            return std::nullopt;
        }
        state = earlier.state;
    } else {
        if (earlier.kind == StateFileKind::Damaged)
            log("upload-state-damaged path=" + path + " reason=" + earlier.problem + "; queued again",
                UploadLogKind::Problem);
        state.nextAttemptMs = currentTimeMs();
        state.parts = attributes;
    }
    state.maskedUrl = maskedUrl_;
    return state;
}

std::optional<DumpUploader::Item> DumpUploader::admitUsersDump(const Incoming& next) {
    const std::string path = quoted(toUtf8(next.dumpPath));
    const std::string user = " user=" + toUtf8(next.owner.userSid);
    UsersDump dump;
    const std::string problem = makeUsersDump(next.dumpPath, next.owner.userSid, next.owner.directory, dump);
    if (!problem.empty()) {
        log("upload-not-queued path=" + path + user + " reason=another user's dump, but " + problem,
            UploadLogKind::Problem);
        return std::nullopt;
    }
    if (!users_.isOpen()) {
        log("upload-not-queued path=" + path + user +
                " reason=the uploader has no folder of its own for other users' dumps: " + users_.problem(),
            UploadLogKind::Problem);
        return std::nullopt;
    }
    const std::optional<UploadState> state = stateToQueue(path, users_.read(dump), next.attributes);
    if (!state) return std::nullopt;
    {
        // The mark goes first: from then on that user's zefr-upload leaves the dump.
        UsersDumpFolder folder;
        if (DWORD error = folder.open(dump)) {
            const std::string why = error == ERROR_PATH_NOT_FOUND ? std::string("its folder no longer exists")
                                    : error == ERROR_CANT_ACCESS_FILE
                                        ? std::string("a link is on the way to its folder")
                                        : "its folder cannot be opened (error " + std::to_string(error) + ")";
            log("upload-not-queued path=" + path + user + " reason=" + why, UploadLogKind::Problem);
            return std::nullopt;
        }
        if (DWORD error = folder.markHeld())
            log("upload-not-marked path=" + path + " error=" + std::to_string(error) +
                    " reason=that user's zefr-upload may send it too",
                UploadLogKind::Problem);
    }
    const Item item{next.dumpPath, *state, dump, false};
    writeStateOf(item, *state, true);
    dropUsersOrphansIn(dump.directory);
    log("upload-queued path=" + path + user);
    return item;
}

void DumpUploader::dropUsersOrphansIn(const std::wstring& directory) {
    for (const UsersStateStore::Entry& entry : users_.entries()) {
        if (!entry.dump || _wcsicmp(entry.dump->directory.c_str(), directory.c_str()) != 0) continue;
        UsersDumpFolder folder;
        velmor::lumo::osdep::UniqueHandle file;
        DWORD error = folder.open(*entry.dump);
        if (error == 0) error = folder.openDump(file);
        if (!isMissing(error)) continue;
        users_.remove(*entry.dump);
        log("upload-dropped path=" + quoted(toUtf8(entry.dump->path())) + " reason=the dump no longer exists");
    }
}

StateFileRead DumpUploader::readStateOf(const Item& item) const {
    return item.user ? users_.read(*item.user) : store_.read(item.dumpPath);
}

void DumpUploader::writeStateOf(const Item& item, const UploadState& state, bool first) {
    if (!item.user) {
        writeState(item.dumpPath, state, first);
        return;
    }
    if (DWORD error = users_.write(*item.user, state))
        log("upload-state-not-written path=" + quoted(toUtf8(item.dumpPath)) + " error=" + std::to_string(error) +
                " reason=" + (first ? "queued only until this process ends" : "a restart may send it again"),
            UploadLogKind::Problem);
}

void DumpUploader::removeStateOf(const Item& item) {
    if (item.user)
        users_.remove(*item.user);
    else
        store_.remove(item.dumpPath);
}

DumpLock DumpUploader::lockOf(const Item& item) const {
    return item.user ? users_.lock(*item.user) : store_.lock(item.dumpPath);
}

void DumpUploader::sendReport(HANDLE file, const std::wstring& dumpPath, const FormParts& dumpParts,
                              const LaterConsent& later, const AttachmentOpener& openAttachment, SendResult& result,
                              ReportNotes& notes) {
    const ReportRequest request =
        prepareReportRequest(file, dumpPath, target_, options_.fixedParts, dumpParts, later, openAttachment);
    notes.consent = request.consent;
    notes.problems = request.report.problems;
    if (!request.consent.send) return;
    for (const std::string& problem : request.attachments.problems)
        notes.problems.push_back("attachment not sent: " + problem);
    const size_t slash = dumpPath.find_last_of(L'\\');
    result = sendDumpFile(poster_, target_, file, slash == std::wstring::npos ? dumpPath : dumpPath.substr(slash + 1),
                          request.parts, request.attachments.files);
}

void DumpUploader::sendOwnDump(const std::wstring& dumpPath, const FormParts& dumpParts, const LaterConsent& later,
                               SendResult& result, ReportNotes& notes) {
    // Shared for deletion: the dump directory's pruning may remove the dump
    // while it is being sent.
    const velmor::lumo::osdep::UniqueHandle file(CreateFileW(dumpPath.c_str(), GENERIC_READ,
                                                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        result.dumpMissing = isMissing(error);
        result.answer.error = error;
        return;
    }
    sendReport(file.get(), dumpPath, dumpParts, later, attachmentsBeside(dumpPath), result, notes);
}

DumpUploader::UsersFinding DumpUploader::sendUsersDump(const UsersDump& dump, const FormParts& dumpParts,
                                                       const LaterConsent& later, SendResult& result, DWORD& error,
                                                       ReportNotes& notes) {
    // The folder and the dump are held for this attempt only.
    UsersDumpFolder folder;
    error = folder.open(dump);
    if (error == ERROR_PATH_NOT_FOUND) return UsersFinding::Gone;
    if (error == 0 && folder.lockedBeside()) return UsersFinding::LockedBeside;
    if (error == 0 && folder.sentBeside()) return UsersFinding::SentBeside;
    velmor::lumo::osdep::UniqueHandle file;
    if (error == 0) error = folder.openDump(file);
    if (error == ERROR_FILE_NOT_FOUND) return UsersFinding::Gone;
    // A link, a folder, a file with a second name: not that user's dump.
    if (error == ERROR_CANT_ACCESS_FILE || error == ERROR_DIRECTORY || error == ERROR_BAD_PATHNAME ||
        error == ERROR_INVALID_NAME)
        return UsersFinding::NotPlain;
    if (error != 0) return UsersFinding::CannotOpen;
    // Its attachments through the same checked folder, never by path.
    sendReport(
        file.get(), dump.path(), dumpParts, later,
        [&folder](const std::wstring& name, velmor::lumo::osdep::UniqueHandle& attachment) {
            return folder.openAttachment(name, attachment);
        },
        result, notes);
    return UsersFinding::Sent;
}

bool DumpUploader::waitUntilIdle(DWORD timeoutMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] {
        return !resuming_ && incoming_.empty() && admitting_.empty() &&
               std::all_of(items_.begin(), items_.end(), [](const Item& item) {
                   return !item.inFlight && item.state.status == UploadStatus::WaitingForConsent;
               });
    });
}

void DumpUploader::work() {
    std::unique_lock<std::mutex> hold(lock_);
    // Checked before each pick, so on a stop even dumps that are due stay queued on disk.
    while (!stopping_) {
        const uint64_t now = currentTimeMs();
        // The endpoint's pause holds every dump; an endpoint that did not
        // answer is probed by one attempt at a time.
        const uint64_t endpointFree = endpoint_.untilMs();
        const bool probing = endpoint_.unreachable() && inFlight_ > 0;
        auto due = items_.end();
        uint64_t earliest = UINT64_MAX;
        for (auto item = items_.begin(); item != items_.end(); ++item) {
            if (item->inFlight) continue;
            // The later of the two times counts. With an item due at 1000 and the endpoint paused
            // until 5000, a worker looking at 3000 finds nothing due and sleeps for 2000 ms.
            const uint64_t when = std::max(item->state.nextAttemptMs, endpointFree);
            if (when <= now && !probing) {
                due = item;
                break;
            }
            earliest = std::min(earliest, when);
        }
        if (due != items_.end()) {
            attempt(due, hold);
        } else if (earliest == UINT64_MAX || probing) {
            // There is no time to wait for: the list is empty, all its items are in flight, or a
            // probe is out. A new item, the end of an attempt or a stop signals changed_.
            changed_.wait(hold);
        } else {
            const uint64_t wait = earliest > now ? earliest - now : 1;
            // A wait longer than the cap is cut to it, after which the loop reads the clock and
            // the queue afresh.
            changed_.wait_for(hold, std::chrono::milliseconds(std::min(wait, options_.backoffCapMs)));
        }
    }
}

// Called and returns with the lock held; sends without it.
void DumpUploader::attempt(std::list<Item>::iterator item, std::unique_lock<std::mutex>& hold) {
    item->inFlight = true;
    ++inFlight_;
    const Item current = *item;
    UploadState state = item->state;
    hold.unlock();
    const std::string path = quoted(toUtf8(current.dumpPath));
    bool done = true;
    HttpAnswer answer;
    uint64_t answeredAtMs = 0;

    // Another uploader may send this dump too: the lock says who does, and the
    // state read under it what has been done already.
    const DumpLock dumpLock = lockOf(current);
    const StateFileRead fresh = dumpLock.outcome() == DumpLock::Outcome::Busy ? StateFileRead() : readStateOf(current);
    if (dumpLock.outcome() == DumpLock::Outcome::Busy) {
        log("upload-busy path=" + path + " reason=another uploader is sending it");
        state.nextAttemptMs = currentTimeMs() + policy_.backoffMs(1);
        done = false;
    } else if (fresh.kind == StateFileKind::Good && !isStillToSend(fresh.state.status)) {
        log("upload-skipped path=" + path + " reason=already " + statusName(fresh.state.status) +
            " by another uploader");
    } else if (fresh.kind == StateFileKind::Good && fresh.state.attempts > state.attempts &&
               fresh.state.nextAttemptMs > currentTimeMs()) {
        // Another uploader tried it meanwhile and set its next attempt.
        state = fresh.state;
        done = false;
    } else {
        if (dumpLock.outcome() == DumpLock::Outcome::Unavailable)
            log("upload-unlocked path=" + path + " reason=no folder takes its lock; sent without one",
                UploadLogKind::Problem);
        if (fresh.kind == StateFileKind::Damaged)
            log("upload-state-damaged path=" + path + " reason=" + fresh.problem + "; sent once more",
                UploadLogKind::Problem);
        // The machine's answer as it stands at this attempt: consent given
        // since sends what waited.
        const LaterConsent later = machineConsent();
        const ULONGLONG started = GetTickCount64();
        SendResult result;
        ReportNotes notes;
        UsersFinding finding = UsersFinding::Sent;
        if (current.user) {
            DWORD error = 0;
            finding = sendUsersDump(*current.user, state.parts, later, result, error, notes);
            if (finding == UsersFinding::Gone) result.dumpMissing = true;
            if (finding == UsersFinding::CannotOpen) {
                // Tried again later, as an attempt the service never saw.
                result.answer.error = error;
                result.answer.note = "the dump cannot be opened";
                finding = UsersFinding::Sent;
            }
            if (finding == UsersFinding::NotPlain) {
                state.status = UploadStatus::Failed;
                state.answer = "not sent: the dump or a folder on its way is a link, or the dump has a second name "
                               "(error " +
                               std::to_string(error) + ")";
            }
        } else {
            sendOwnDump(current.dumpPath, state.parts, later, result, notes);
        }
        const ULONGLONG elapsed = GetTickCount64() - started;
        for (const std::string& problem : notes.problems)
            log("upload-report-problem path=" + path + " reason=" + problem, UploadLogKind::Problem);
        if (finding == UsersFinding::LockedBeside) {
            log("upload-busy path=" + path + " reason=that user's own zefr-upload holds its lock beside it");
            state.nextAttemptMs = currentTimeMs() + policy_.backoffMs(1);
            done = false;
        } else if (finding == UsersFinding::SentBeside) {
            state.status = UploadStatus::Sent;
            state.answer = "sent by that user's own zefr-upload";
            writeStateOf(current, state, false);
            log("upload-skipped path=" + path + " reason=already sent by that user's own zefr-upload");
        } else if (finding == UsersFinding::NotPlain) {
            writeStateOf(current, state, false);
            log("upload-refused path=" + path + " reason=" + state.answer.substr(std::strlen("not sent: ")) +
                    "; nothing of it was sent",
                UploadLogKind::Problem);
        } else if (!notes.consent.send) {
            // Nothing of it went; it stays on disk, and its state says why.
            if (state.status != UploadStatus::WaitingForConsent || state.answer != notes.consent.reason) {
                state.status = UploadStatus::WaitingForConsent;
                state.answer = notes.consent.reason;
                state.maskedUrl = maskedUrl_;
                writeStateOf(current, state, false);
                log("upload-waiting-for-consent path=" + path + " reason=" + notes.consent.reason +
                    "; nothing was sent, the dump is kept");
            }
            state.nextAttemptMs = currentTimeMs() + options_.consentRecheckMs;
            done = false;
        } else if (result.dumpMissing) {
            removeStateOf(current);
            log("upload-dropped path=" + path + " reason=the dump no longer exists", UploadLogKind::Problem);
        } else {
            answer = result.answer;
            answeredAtMs = currentTimeMs();
            const UploadVerdict verdict = recordAttempt(state, result, policy_, target_);
            state.maskedUrl = maskedUrl_;
            writeStateOf(current, state, false);
            const std::string details =
                "path=" + path + " url=" + maskedUrl_ + " answer=" + quoted(state.answer) +
                " attempt=" + std::to_string(state.attempts) + " ms=" + std::to_string(elapsed) +
                " bytes=" + std::to_string(result.partBytes) + (result.compressed ? " gzip" : "") +
                (result.attachmentsSent > 0 ? " attachments=" + std::to_string(result.attachmentsSent) : "") +
                (result.attachmentsLeftOut > 0
                     ? " attachments-left-out=" + std::to_string(result.attachmentsLeftOut) + " (too large)"
                     : "");
            // After the fields that were there before it, and before a reason's free text.
            const std::string compression = " compression=" + quoted(result.compression);
            switch (verdict) {
            case UploadVerdict::Sent:
                log("upload-sent " + details + " event=" + quoted(state.eventId) + compression);
                break;
            case UploadVerdict::Rejected:
                log("upload-failed " + details + compression + " reason=refused for good; the dump stays on disk",
                    UploadLogKind::Problem);
                break;
            case UploadVerdict::Retry: {
                const uint64_t wait = state.nextAttemptMs > currentTimeMs() ? state.nextAttemptMs - currentTimeMs() : 0;
                log("upload-retry " + details + " next-in-ms=" + std::to_string(wait) + compression);
                done = false;
                break;
            }
            }
        }
    }

    hold.lock();
    --inFlight_;
    if (answeredAtMs != 0) {
        const uint64_t pausedBefore = endpoint_.untilMs();
        endpoint_.record(answer, policy_, answeredAtMs);
        if (endpoint_.untilMs() > pausedBefore && endpoint_.untilMs() > currentTimeMs())
            log("upload-paused url=" + maskedUrl_ + " for-ms=" + std::to_string(endpoint_.untilMs() - currentTimeMs()) +
                " reason=" + (answer.status == 0 ? "the service did not answer" : "the service asked for a pause"));
    }
    if (done) {
        items_.erase(item);
        recount();
    } else {
        item->state = state;
        item->inFlight = false;
    }
    changed_.notify_all();
}

// Called from the recorder and the workers, and for "upload-paused" with lock_ held. A log
// callback therefore has to bear concurrent calls and must not call queue() or waitUntilIdle(),
// which would lock the same mutex again.
void DumpUploader::log(const std::string& line, UploadLogKind kind) const {
    if (options_.log) {
        options_.log(kind, line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
}

}  // namespace ZEFR
