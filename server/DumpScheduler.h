// The dump jobs: takes a client's dump request (reads its shared fields,
// suspends it, creates the dump file), queues the job for a writer process,
// starts up to one writer per processor, and when a writer ends tells the
// client the outcome, resumes it and hands the dump to the uploader.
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
#include <map>
#include <memory>
#include <string>

#include "server/RegisteredWait.h"
#include "server/ServerContext.h"
#include "server/SuspendedThreads.h"
#include "server/WriterProcess.h"
#include "upload/DumpUploader.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class ClientConnection;
class ClientTable;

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

    // Before the server's queue goes: no writer wait posts any more.
    void stopWatching();

private:
    struct DumpJob {
        uint64_t id = 0;
        uint64_t clientId = 0;
        DWORD processId = 0;
        std::wstring directory, dumpId, path;
        velmor::lumo::osdep::UniqueHandle file;
        WriterJob arguments;
        SuspendedThreads suspended;
        ULONGLONG takenAt = 0;
        ULONGLONG deadline = 0;
        velmor::lumo::osdep::UniqueHandle writer;
        RegisteredWait writerWait;
    };

    void startWriters();
    bool startWriter(DumpJob& job);
    void deliver(ClientConnection* client, DumpJob& job, DWORD result);

    ServerContext& context_;
    ClientTable& clients_;
    std::wstring programPath_;
    uint32_t maximumWriters_ = 1;
    std::map<uint64_t, std::unique_ptr<DumpJob>> jobs_;
    std::deque<uint64_t> waitingJobs_;
    size_t runningWriters_ = 0;
    ULONGLONG finishBy_ = 0;  // 0: no bound but each writer's own
    uint64_t nextId_ = 1;
    std::unique_ptr<DumpUploader> uploader_;
};

}  // namespace ZEFR::server
