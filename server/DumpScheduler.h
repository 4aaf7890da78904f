// The dump jobs: takes a client's dump request (reads its shared fields,
// suspends it, creates the dump's temporary file), queues the job for a
// writer process, starts up to one writer per processor, and when a writer
// ends tells the client the outcome, resumes it and hands the dump to the
// uploader. The writer gives a whole dump its final name; the temporary file
// of any other outcome goes with the job.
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

#include "server/ClientConnection.h"
#include "server/RegisteredWait.h"
#include "server/ServerContext.h"
#include "server/SuspendedThreads.h"
#include "server/WriterProcess.h"
#include "common/TemporaryDumpFile.h"
#include "upload/DumpUploader.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class ClientConnection;
class ClientTable;

// Where the answer to an operator's command goes: an exit code for the
// control client and whole lines of text.
using CommandReply = std::function<void(int exitCode, const std::string& answer)>;

class DumpScheduler {
public:
    DumpScheduler(ServerContext& context, ClientTable& clients) : context_(context), clients_(clients) {}
    DumpScheduler(const DumpScheduler&) = delete;
    DumpScheduler& operator=(const DumpScheduler&) = delete;

    // The program that writers run (this one) and how many may run at once.
    void setWriters(const std::wstring& programPath, uint32_t maximumWriters) {
        programPath_ = programPath;
        maximumWriters_ = maximumWriters;
    }
    uint32_t maximumWriters() const { return maximumWriters_; }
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

    size_t jobsInProgress() const { return jobs_.size(); }
    uint64_t dumpsWritten() const { return dumpsWritten_; }
    uint64_t dumpsFailed() const { return dumpsFailed_; }
    uint64_t uploadsHanded() const { return uploadsHanded_; }

    // Before the server's queue goes: no writer wait posts any more.
    void stopWatching();

private:
    struct DumpJob {
        // A writer that still runs decides alone: it keeps the file, or the
        // file goes with its handle.
        ~DumpJob() {
            if (writer) file.closeKeptElsewhere();
        }

        uint64_t id = 0;
        uint64_t clientId = 0;
        DWORD processId = 0;
        std::wstring directory, dumpId;
        std::wstring path;           // the final name, <dump id>.dmp
        std::wstring temporaryPath;  // <dump id>.tmp, as long; outlives file
        TemporaryDumpFile file;
        WriterJob arguments;
        SuspendedThreads suspended;
        ULONGLONG takenAt = 0;
        ULONGLONG deadline = 0;
        velmor::lumo::osdep::UniqueHandle writer;
        RegisteredWait writerWait;
        CommandReply outsideReply;  // set for a dump taken from outside
    };

    // Suspends the client and creates the job's file; false (and the dump
    // failed) when that cannot be done.
    bool prepare(ClientConnection& client, DumpJob& job);
    // The failure of a job to its client or its operator.
    void failJob(ClientConnection* client, DumpJob& job, const char* what, DWORD error);
    static void forgetJob(ClientConnection& client, uint64_t jobId);
    void handUpload(const std::wstring& path, const ClientRegistration* registration, DWORD processId);
    void startWriters();
    bool startWriter(DumpJob& job);
    void deliver(ClientConnection* client, DumpJob& job, DWORD result);
    void deliverOutside(DumpJob& job, DWORD result, long long size, unsigned long long milliseconds);

    ServerContext& context_;
    ClientTable& clients_;
    std::wstring programPath_;
    uint32_t maximumWriters_ = 1;
    std::map<uint64_t, std::unique_ptr<DumpJob>> jobs_;
    std::deque<uint64_t> waitingJobs_;
    size_t runningWriters_ = 0;
    ULONGLONG finishBy_ = 0;  // 0: no bound but each writer's own
    uint64_t dumpsWritten_ = 0, dumpsFailed_ = 0, uploadsHanded_ = 0;
    uint64_t nextId_ = 1;
    std::unique_ptr<DumpUploader> uploader_;
};

}  // namespace ZEFR::server
