// The dump jobs: takes a client's dump request (reads its shared fields,
// suspends it, creates the dump's temporary file in its directory through a
// checked handle, placement::PlacedDump), queues the job for a writer
// process, starts as many writers as the machine gives throughput for
// (WriterCount) in the order of WaitingJobs, and when a writer ends tells the
// client the outcome, resumes it and hands the dump to the uploader. The
// writer gives a whole dump its final name; the temporary file of any other
// outcome goes with the job.
//
// Threads: the server's main thread only. Each running writer has a one-time
// registered wait that posts (KeyObject, WaitWriterEnded, job id) to the
// queue; destroyed while a writer runs, the wait ends first (stopWatching)
// and the writer finishes on its own, its client then resumed by the job's
// SuspendedThreads.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "placement/PlacedDump.h"
#include "server/ClientConnection.h"
#include "server/RegisteredWait.h"
#include "server/ServerContext.h"
#include "server/SuspendedThreads.h"
#include "server/WriterProcess.h"
#include "upload/DumpUploader.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class ClientConnection;
class ClientTable;

// Whether a dump request with this exception code is a crash's, which goes
// before on-demand requests: codes of severity warning or error, and the
// abort's 0x40000015 (STATUS_FATAL_APP_EXIT), which the library gives an
// abort() and an uncaught C++ throw, the commonest deaths of a C++ host.
// The other codes below 0x80000000 are the kinds of on-demand dumps.
constexpr bool countsAsCrash(uint32_t exceptionCode) noexcept {
    return (exceptionCode & 0x80000000u) != 0 || exceptionCode == 0x40000015u;
}

// How many writers may run at once. Fixed, or adapted to what the machine
// gives: it starts with StartingWriters and, while writers are all busy and
// jobs wait, measures the dumps per second at each count from the time each
// writer took over a window of dumps that ran wholly at that count; one
// writer more while the rate rises (by at least half of one writer's share),
// back by one when it does not. More writers than that only slow every dump
// down (they share processors, disk and, under Wine, one wineserver). Once
// settled it tries one more now and then, since the machine's load changes;
// with nothing to do it starts over.
//
// Threads: the server's main thread only (part of the DumpScheduler).
class WriterCount {
public:
    static constexpr uint32_t StartingWriters = 2;
    // Windows at a settled count before one more writer is tried again.
    static constexpr unsigned SettledWindows = 6;

    // Always exactly this many.
    void fix(uint32_t count);
    // Adapted, between 1 and the ceiling (the processors).
    void adapt(uint32_t ceiling);
    uint32_t limit() const { return limit_; }
    uint32_t ceiling() const { return ceiling_; }
    bool adapting() const { return adapting_; }

    // A writer started at startedAt ended at now; stillBusy: jobs were still
    // waiting for a writer, so every writer had work. A dump that ends while
    // none waits ends the window unmeasured: the rate then tells the demand,
    // not the machine.
    void onDumpEnded(ULONGLONG now, ULONGLONG startedAt, bool stillBusy);
    // The limit just now took effect with every writer busy: a window starts.
    void onBusy(ULONGLONG now);
    // No job runs or waits.
    void onIdle();

private:
    void startWindow(ULONGLONG now);
    void setLimit(uint32_t limit, ULONGLONG now);

    bool adapting_ = false;
    uint32_t ceiling_ = 1;
    uint32_t limit_ = 1;
    bool measuring_ = false;  // a window runs
    ULONGLONG windowStart_ = 0;
    unsigned windowDumps_ = 0;
    ULONGLONG windowWriterMs_ = 0;  // the time the window's dumps took their writers
    uint64_t baseRate_ = 0;         // dumps per 1000 s at limit_ (or at the count before a try), 0: none yet
    bool trying_ = false;           // limit_ is one more than the count baseRate_ was measured at
    unsigned settledWindows_ = 0;
};

// The jobs that wait for a writer. Crash requests come before all others: a
// crashing process is frozen and about to end, and nothing it does after its
// dump can wait, while an on-demand request's process carries on afterwards.
// Within each of the two, the processes take turns, one job each, and a
// process's own jobs go oldest first; so no process, however many requests it
// makes, holds up the others' for longer than one job each.
//
// Threads: the server's main thread only (part of the DumpScheduler).
class WaitingJobs {
public:
    void push(uint64_t jobId, DWORD processId, bool crash);
    // The next job to write, 0 when none waits.
    uint64_t popNext();
    // False when the job does not wait (it runs, or never came).
    bool remove(uint64_t jobId);
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    bool crashWaits() const { return !lanes_[CrashLane].turns.empty(); }

private:
    static constexpr int CrashLane = 0, OtherLane = 1;
    struct Lane {
        std::map<DWORD, std::deque<uint64_t>> byProcess;
        std::deque<DWORD> turns;  // the processes with waiting jobs, whose turn is next first
    };
    Lane lanes_[2];
    size_t size_ = 0;
};

// Where the answer to an operator's command goes: an exit code for the
// control client and whole lines of text.
using CommandReply = std::function<void(int exitCode, const std::string& answer)>;

class DumpScheduler {
public:
    DumpScheduler(ServerContext& context, ClientTable& clients) : context_(context), clients_(clients) {}
    DumpScheduler(const DumpScheduler&) = delete;
    DumpScheduler& operator=(const DumpScheduler&) = delete;

    // The program that writers run (this one), and how many may run at once:
    // adapted up to one per processor, or, when fixedWriters is not 0, that
    // many.
    void setWriters(const std::wstring& programPath, uint32_t processors, uint32_t fixedWriters) {
        programPath_ = programPath;
        if (fixedWriters != 0)
            writerCount_.fix(fixedWriters);
        else
            writerCount_.adapt(processors);
    }
    const WriterCount& writerCount() const { return writerCount_; }
    // Where written dumps are sent; none without --upload.
    void setUploader(std::unique_ptr<DumpUploader> uploader) { uploader_ = std::move(uploader); }
    bool hasUploader() const { return static_cast<bool>(uploader_); }
    // Ends the uploads in progress within their time-outs; the queued ones
    // wait on disk for the next start.
    void stopUploads() { uploader_.reset(); }

    // Takes the client's dump request now.
    void take(ClientConnection& client);
    // A dump of the client that it did not ask for (it may hang): nothing is
    // read from it or signalled to it, the dump is marked as taken from
    // outside, and the reply hears where it went or why it failed.
    void takeFromOutside(ClientConnection& client, CommandReply reply);
    // Tells the client its dump failed and logs why.
    void failDump(ClientConnection& client, const char* what, DWORD error);
    // A job of a client that is gone: dropped when it still waits for a writer.
    void dropWaiting(uint64_t jobId);
    // The queue's notification for a writer that ended.
    void onWriterEnded(uint64_t jobId);
    // From now on every job must end within the bound: past it, the writers
    // still running are ended and the jobs still waiting fail.
    void finishWithin(DWORD milliseconds);
    // Writers that ran out of time are ended.
    void checkDeadlines(ULONGLONG now);

    // Dump requests that one process may have queued or being written at
    // once; more are refused with the dump-failed answer. A crash stops every
    // thread of its process and an on-demand dump holds the interface lock,
    // so a sound host has one at a time.
    static constexpr size_t MaximumJobsPerProcess = 2;
    // A process's crash request goes first at most once in this long: the
    // second of two crashes of one process came from a process that went on.
    static constexpr ULONGLONG CrashPriorityMilliseconds = 60000;

    size_t jobsInProgress() const { return jobs_.size(); }
    size_t jobsWaiting() const { return waiting_.size(); }
    size_t writersRunning() const { return runningWriters_; }
    uint64_t dumpsWritten() const { return dumpsWritten_; }
    uint64_t dumpsFailed() const { return dumpsFailed_; }
    uint64_t uploadsHanded() const { return uploadsHanded_; }
    // Dumps the uploader has still to send (those of earlier runs too).
    size_t uploadsQueued() const { return uploader_ ? uploader_->queuedCount() : 0; }

    // Before the server's queue goes: no writer wait posts any more.
    void stopWatching();

private:
    struct DumpJob {
        // A writer that still runs decides alone: it keeps the file, or the
        // file goes with its handle.
        ~DumpJob() {
            if (writer) files.closeKeptElsewhere();
        }

        uint64_t id = 0;
        uint64_t clientId = 0;
        DWORD processId = 0;
        placement::PlacedDump files;  // the directory, the dump id and the temporary file
        DumpOwner owner;              // whose dump it is, for the uploader
        WriterJob arguments;
        SuspendedThreads suspended;
        bool crash = false;  // goes before on-demand requests
        ULONGLONG takenAt = 0;
        ULONGLONG writerStartedAt = 0;
        ULONGLONG deadline = 0;
        velmor::lumo::osdep::UniqueHandle writer;
        // Closed with the job: a writer that has not taken a handle of its
        // own by then (it never ran) ends with it.
        velmor::lumo::osdep::UniqueHandle writerJob;
        RegisteredWait writerWait;
        CommandReply outsideReply;  // set for a dump taken from outside
    };

    // Suspends the client and creates the job's file; false (and the dump
    // failed) when that cannot be done.
    bool prepare(ClientConnection& client, DumpJob& job);
    // The failure of a job to its client or its operator.
    void failJob(ClientConnection* client, DumpJob& job, const char* what, DWORD error);
    static void forgetJob(ClientConnection& client, uint64_t jobId);
    void handUpload(const DumpJob& job, const std::wstring& path, const ClientRegistration* registration);
    std::unique_ptr<DumpJob> newJob(const ClientConnection& client);
    void startWriters();
    bool startWriter(DumpJob& job);
    bool mayStartWriter() const;
    // A crash request of this process now: true when it may go first.
    bool grantCrashPriority(DWORD processId, ULONGLONG now);
    size_t requestsOf(DWORD processId) const;
    void deliver(ClientConnection* client, DumpJob& job, DWORD result);
    void deliverOutside(DumpJob& job, const std::wstring& path, DWORD result, long long size,
                        unsigned long long milliseconds);

    ServerContext& context_;
    ClientTable& clients_;
    std::wstring programPath_;
    WriterCount writerCount_;
    std::map<uint64_t, std::unique_ptr<DumpJob>> jobs_;
    WaitingJobs waiting_;
    size_t runningWriters_ = 0;
    size_t runningCrashes_ = 0;
    std::map<DWORD, ULONGLONG> crashPriorityAt_;  // by process id: when its last crash request went first
    ULONGLONG finishBy_ = 0;                      // 0: no bound but each writer's own
    uint64_t dumpsWritten_ = 0, dumpsFailed_ = 0, uploadsHanded_ = 0;
    uint64_t nextId_ = 1;
    std::unique_ptr<DumpUploader> uploader_;
};

}  // namespace ZEFR::server
