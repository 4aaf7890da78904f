#pragma once
// The upload queue: dumps handed to queue() are sent to the crash-ingestion
// service on threads of their own (at most `parallelUploads` at a time), each
// until the service has it or refuses it for good. The queue lives on disk in
// a state file beside each dump and is picked up again by the next uploader
// made with the same queue index. Each attempt holds the dump's lock and reads
// its state again first, so that other uploaders (zefr-upload, another
// server) never send the same dump. Nothing here deletes a dump.
//
// Another user's dump (the crash server as a service serves every user) is
// kept apart: its state and lock lie in a private folder of the uploader's
// (UsersStateStore), never beside the dump in a folder that user controls,
// and the dump is read through a handle opened a name at a time without
// following a link. In the user's folder the uploader only leaves a mark
// that tells that user's zefr-upload to leave the dump to it (UsersDumps.h).
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "upload/AttachmentFiles.h"
#include "upload/Consent.h"
#include "upload/DumpSender.h"
#include "upload/FormPart.h"
#include "upload/HttpPoster.h"
#include "upload/QueueIndex.h"
#include "upload/RetryPolicy.h"
#include "upload/UploadService.h"
#include "upload/UploadState.h"
#include "upload/UploadUrl.h"
#include "upload/UsersDumps.h"

namespace ZEFR {

// What a log line tells: an ordinary event, or a failure that a quiet log
// keeps too.
enum class UploadLogKind { Event, Problem };
using UploadLog = std::function<void(UploadLogKind kind, const std::string& line)>;

struct UploadOptions {
    UploadUrl url;
    // Sent with every dump, before the dump's own parts.
    FormParts fixedParts;
    // The list of directories to look through at start; empty: none.
    std::wstring queueIndexPath;
    // Where states go that cannot be written beside their dump; empty: the
    // folder "upload-state" beside the queue index.
    std::wstring stateFolder;
    // Where the states and locks of other users' dumps go, a folder that no
    // other user may change; empty: "upload-users" beside the queue index.
    // Without either, other users' dumps are not queued.
    std::wstring usersStateFolder;
    // Told by the URL when not given.
    std::optional<UploadService> service;
    UploadCompression compression = UploadCompression::ServiceDefault;
    uint64_t backoffBaseMs = 30 * 1000;
    uint64_t backoffCapMs = 60 * 60 * 1000;
    unsigned parallelUploads = 2;
    // How often a dump that waits for consent looks again at the machine's
    // answer (Consent.h).
    uint64_t consentRecheckMs = 60 * 1000;
    HttpTimeouts timeouts;
    // One line per event, called from the upload threads; the URL in it is
    // always masked. Standard error when empty.
    UploadLog log;
};

// Whose dump it is, for an uploader that runs with more rights than the
// dump's user (the crash server as a service).
struct DumpOwner {
    // The uploader's own user: its state and lock may lie beside the dump.
    bool uploadersOwnUser = true;
    // Another user's dump: that user (SID text) and the directory the dump
    // was placed in, as the server checked it: the dump's own folder, so that
    // the dump is <directory>\<dump id>.dmp. A dump that is not is refused.
    std::wstring userSid;
    std::wstring directory;
};

class DumpUploader {
public:
    // Picks up the dumps that an earlier uploader left queued and starts the
    // upload threads.
    explicit DumpUploader(UploadOptions options);
    // Ends after the uploads in progress (each bounded by its deadline,
    // timeouts.attemptMs); what is still queued stays queued on disk.
    ~DumpUploader();
    DumpUploader(const DumpUploader&) = delete;
    DumpUploader& operator=(const DumpUploader&) = delete;

    // Queues a written dump with its own form parts. Returns at once, without
    // touching a file; a dump that is already queued, sent or failed is not
    // queued again.
    void queue(const std::wstring& dumpPath, const FormParts& attributes = FormParts(),
               const DumpOwner& owner = DumpOwner());

    // Waits until nothing is queued or in progress but the dumps that wait
    // for consent; false on time-out.
    bool waitUntilIdle(DWORD timeoutMs);

    // The dumps not sent yet nor refused for good: handed in, picked up again
    // from an earlier uploader, waiting for their next attempt (or for
    // consent) or being sent.
    // From any thread; takes no lock, so a caller never waits for an upload.
    size_t queuedCount() const { return queued_.load(std::memory_order_relaxed); }

private:
    struct Item {
        std::wstring dumpPath;
        UploadState state;
        // Another user's dump: its state and lock are in users_, and it is
        // read only through a checked handle on its folder.
        std::optional<UsersDump> user;
        bool inFlight = false;
    };
    // What an attempt found in another user's folder.
    enum class UsersFinding { Sent, Gone, LockedBeside, SentBeside, NotPlain, CannotOpen };
    struct Incoming {
        std::wstring dumpPath;
        FormParts attributes;
        DumpOwner owner;
    };

    // The recorder thread: picks up what an earlier uploader left, then
    // writes down each dump handed to queue() before it goes to the upload
    // threads, so queue() itself touches no file.
    void record();
    void resume();
    // A dump found on disk at start: queued again when its state says so.
    bool resumeDump(const std::wstring& dumpPath);
    // Other users' dumps, from the private folder only.
    size_t resumeUsersDumps();
    std::optional<Item> admit(const Incoming& next);
    std::optional<Item> admitUsersDump(const Incoming& next);
    // The state a dump handed in is queued with, from the one it has; nothing
    // when it was sent or refused already.
    std::optional<UploadState> stateToQueue(const std::string& path, const StateFileRead& earlier,
                                            const FormParts& attributes);
    void dropOrphansIn(const std::wstring& directory);
    void dropUsersOrphansIn(const std::wstring& directory);
    void writeState(const std::wstring& dumpPath, const UploadState& state, bool first);
    // The dump's state and lock, wherever its owner puts them.
    StateFileRead readStateOf(const Item& item) const;
    void writeStateOf(const Item& item, const UploadState& state, bool first);
    void removeStateOf(const Item& item);
    DumpLock lockOf(const Item& item) const;
    // What the dump's report said at an attempt: whether it may go, and
    // what in it could not be taken.
    struct ReportNotes {
        ConsentDecision consent;
        std::vector<std::string> problems;
    };
    // Reads the report of the open dump and, when it may go, sends it with
    // its context and attachments.
    void sendReport(HANDLE file, const std::wstring& dumpPath, const FormParts& dumpParts, const LaterConsent& later,
                    const AttachmentOpener& openAttachment, SendResult& result, ReportNotes& notes);
    // The uploader's own user's dump, by path.
    void sendOwnDump(const std::wstring& dumpPath, const FormParts& dumpParts, const LaterConsent& later,
                     SendResult& result, ReportNotes& notes);
    // Sends another user's dump through a checked handle, unless what its
    // folder holds says otherwise; `error` tells why it could not be opened.
    UsersFinding sendUsersDump(const UsersDump& dump, const FormParts& dumpParts, const LaterConsent& later,
                               SendResult& result, DWORD& error, ReportNotes& notes);
    bool isKnown(const std::wstring& dumpPath) const;
    // After every change of incoming_, admitting_ or items_, with the lock held.
    void recount() { queued_.store(incoming_.size() + (admitting_.empty() ? 0 : 1) + items_.size()); }
    void work();
    void attempt(std::list<Item>::iterator item, std::unique_lock<std::mutex>& hold);
    void log(const std::string& line, UploadLogKind kind = UploadLogKind::Event) const;

    UploadOptions options_;
    UploadTarget target_;
    std::string maskedUrl_;
    HttpPoster poster_;
    RetryPolicy policy_;
    QueueIndex index_;
    UploadStateStore store_;
    // Opened by the recorder thread before it hands the first dump on.
    UsersStateStore users_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Incoming> incoming_;
    std::wstring admitting_;  // taken from incoming_, not yet in items_
    std::list<Item> items_;
    EndpointPause endpoint_;
    unsigned inFlight_ = 0;
    std::atomic<size_t> queued_{0};  // what recount() found last
    bool resuming_ = true;
    bool stopping_ = false;
    std::thread recorder_;
    std::vector<std::thread> workers_;
};

}  // namespace ZEFR
