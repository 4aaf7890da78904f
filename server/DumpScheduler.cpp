#include "server/DumpScheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/PipeProtocol.h"
#include "placement/DumpPlacement.h"
#include "server/ClientTable.h"
#include "upload/ClientFormParts.h"

namespace ZEFR::server {

namespace {

constexpr size_t MaximumCrashPriorities = 1024;  // processes remembered for CrashPriorityMilliseconds

}  // namespace

// A count of 0 becomes 1, since with no writer allowed the queue would never move. With adapting_
// off, the other methods leave the limit alone.
void WriterCount::fix(uint32_t count) {
    adapting_ = false;
    ceiling_ = limit_ = std::max<uint32_t>(count, 1);
    measuring_ = trying_ = false;
}

void WriterCount::adapt(uint32_t ceiling) {
    adapting_ = true;
    ceiling_ = std::max<uint32_t>(ceiling, 1);
    onIdle();
}

// Called when no job is left. The next burst starts again from the starting count, and a baseRate_
// of 0 marks that nothing has been measured yet.
void WriterCount::onIdle() {
    if (!adapting_) return;
    limit_ = std::min(StartingWriters, ceiling_);
    measuring_ = trying_ = false;
    baseRate_ = 0;
    settledWindows_ = 0;
}

// Called while jobs wait and the writers are at the limit; only then does the rate show what the
// limit can do. A window already open is not restarted.
void WriterCount::onBusy(ULONGLONG now) {
    if (adapting_ && !measuring_) startWindow(now);
}

void WriterCount::startWindow(ULONGLONG now) {
    measuring_ = true;
    windowStart_ = now;
    windowDumps_ = 0;
    windowWriterMs_ = 0;
}

// Climbs one writer at a time: measure the rate at the present limit, add a writer, measure again,
// and keep it or go back. Once a trial has failed or the ceiling is reached, the limit is left
// alone for a number of windows before another trial.
void WriterCount::onDumpEnded(ULONGLONG now, ULONGLONG startedAt, bool stillBusy) {
    if (!adapting_ || !measuring_) return;
    // With nothing waiting, some writers stand idle and the rate would come out wrong, so the
    // window is dropped. trying_ stays set, and the next window still judges the added writer.
    if (!stillBusy) {
        measuring_ = false;
        return;
    }
    // A dump that began at another count says nothing of this one.
    if (startedAt < windowStart_) return;
    // Counting at least 1 ms keeps the division below from dividing by zero when dumps end within
    // the tick they began in.
    windowWriterMs_ += std::max<ULONGLONG>(now - startedAt, 1);
    // Two dumps per writer fill a window. With 4 writers at 500 ms each it closes after 8 dumps
    // and 4000 writer ms, and the rate is 4 * 8 * 1000000 / 4000 = 8000, in dumps per 1000
    // seconds.
    if (++windowDumps_ < 2 * limit_) return;
    // limit_ writers, each busy all along, each taking the mean time per dump.
    const uint64_t rate = static_cast<uint64_t>(limit_) * windowDumps_ * 1000000 / windowWriterMs_;
    if (trying_) {
        trying_ = false;
        // Worth it when the added writer gives at least half of what each
        // of the others gives.
        const uint64_t before = limit_ - 1;
        // Whole numbers avoid a fraction. With 4 writers before and a base of 8000, the fifth must
        // bring the rate above 8000 * 9 / 8 = 9000, which is more than half of the 2000 each of
        // the four gave. before is at least 1, because a trial only follows an increment.
        if (rate * 2 * before > baseRate_ * (2 * before + 1)) {
            baseRate_ = rate;
            if (limit_ < ceiling_) {
                ++limit_;
                trying_ = true;
            }
        } else {
            // baseRate_ still holds the rate measured at the count gone back to, so it stays
            // valid.
            --limit_;
            settledWindows_ = 0;
        }
    } else {
        // The first window after an idle time leads to a trial at once; later ones wait for
        // SettledWindows windows. The base is renewed each time, so it follows changes in the size
        // of the dumps.
        const bool first = baseRate_ == 0;
        baseRate_ = rate;
        if (limit_ < ceiling_ && (first || ++settledWindows_ >= SettledWindows)) {
            ++limit_;
            trying_ = true;
            settledWindows_ = 0;
        }
    }
    // Dumps still running began before this window and will not be counted in it.
    startWindow(now);
}

// A process stands in turns exactly once while it has jobs in the lane, however many. If process
// 10 queues jobs 1 and 2 and process 20 then queues 3 in the same lane, they come out as 1, 3, 2.
void WaitingJobs::push(uint64_t jobId, DWORD processId, bool crash) {
    Lane& lane = lanes_[crash ? CrashLane : OtherLane];
    std::deque<uint64_t>& jobs = lane.byProcess[processId];
    if (jobs.empty()) lane.turns.push_back(processId);
    jobs.push_back(jobId);
    ++size_;
}

// Lanes are tried in array order, so a later lane gets a turn only when the earlier ones offer no
// job. Returns 0 when nothing waits.
uint64_t WaitingJobs::popNext() {
    for (Lane& lane : lanes_) {
        if (lane.turns.empty()) continue;
        const DWORD processId = lane.turns.front();
        lane.turns.pop_front();
        auto found = lane.byProcess.find(processId);
        if (found == lane.byProcess.end() || found->second.empty()) continue;
        const uint64_t jobId = found->second.front();
        found->second.pop_front();
        --size_;
        // Its next job waits for the others' turns.
        if (found->second.empty())
            lane.byProcess.erase(found);
        else
            lane.turns.push_back(processId);
        return jobId;
    }
    return 0;
}

bool WaitingJobs::remove(uint64_t jobId) {
    for (Lane& lane : lanes_)
        for (auto process = lane.byProcess.begin(); process != lane.byProcess.end(); ++process) {
            std::deque<uint64_t>& jobs = process->second;
            auto found = std::find(jobs.begin(), jobs.end(), jobId);
            if (found == jobs.end()) continue;
            jobs.erase(found);
            --size_;
            if (jobs.empty()) {
                // The turn has to go with the last job; otherwise popNext would meet a process
                // that has nothing waiting. The entry itself is erased last because its key is
                // still needed here.
                lane.turns.erase(std::find(lane.turns.begin(), lane.turns.end(), process->first));
                lane.byProcess.erase(process);
            }
            return true;
        }
    return false;
}

// The client learns of the failure from the event alone; the reason goes only to the log.
void DumpScheduler::failDump(ClientConnection& client, const char* what, DWORD error) {
    ++dumpsFailed_;
    SetEvent(client.event(DumpFailedEventHandle));
    context_.log.problem("dump-failed pid=%lu reason=%s error=%lu", client.processId(), what, error);
}

// Counts waiting and running jobs by process id, so several connections of one process share the
// limit. Dumps asked for from outside do not use it up.
size_t DumpScheduler::requestsOf(DWORD processId) const {
    size_t count = 0;
    for (const auto& entry : jobs_)
        if (entry.second->processId == processId && !entry.second->outsideReply) ++count;
    return count;
}

// Lets a process into the crash lane once per CrashPriorityMilliseconds. A refusal loses no dump,
// it only puts the job in the other lane, and it does not extend the period.
bool DumpScheduler::grantCrashPriority(DWORD processId, ULONGLONG now) {
    auto found = crashPriorityAt_.find(processId);
    if (found != crashPriorityAt_.end() && now - found->second < CrashPriorityMilliseconds) return false;
    // A full table is first cleared of expired entries. If none has expired the priority is
    // refused, which keeps the table bounded however many processes crash.
    if (crashPriorityAt_.size() >= MaximumCrashPriorities) {
        for (auto entry = crashPriorityAt_.begin(); entry != crashPriorityAt_.end();)
            entry = now - entry->second >= CrashPriorityMilliseconds ? crashPriorityAt_.erase(entry) : std::next(entry);
        if (crashPriorityAt_.size() >= MaximumCrashPriorities) return false;
    }
    crashPriorityAt_[processId] = now;
    return true;
}

// A job of the client's, taken now, with the arguments every dump has.
std::unique_ptr<DumpScheduler::DumpJob> DumpScheduler::newJob(const ClientConnection& client) {
    auto job = std::make_unique<DumpJob>();
    job->id = nextId_++;
    job->clientId = client.id();
    job->processId = client.processId();
    job->takenAt = GetTickCount64();
    job->arguments.processId = client.processId();
    job->arguments.dumpType = client.registration.dumpType;
    return job;
}

void DumpScheduler::take(ClientConnection& client) {
    const ClientRegistration& registration = client.registration;
    if (requestsOf(client.processId()) >= MaximumJobsPerProcess) {
        failDump(client, "too many dump requests of the process at once", ERROR_BUSY);
        return;
    }
    std::unique_ptr<DumpJob> job = newJob(client);

    // The shared fields, each read at its exact size.
    uint32_t threadId = 0;
    uint64_t exceptionPointers = 0;
    ZEFR_ASSERTION_INFORMATION assertion = {};
    SIZE_T read = 0;
    HANDLE process = client.process.get();
    auto at = [](uint64_t address) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(address)); };
    if (!ReadProcessMemory(process, at(registration.threadIdAddress), &threadId, sizeof(threadId), &read) ||
        read != sizeof(threadId) ||
        !ReadProcessMemory(process, at(registration.exceptionPointersAddress), &exceptionPointers,
                           sizeof(exceptionPointers), &read) ||
        read != sizeof(exceptionPointers) ||
        !ReadProcessMemory(process, at(registration.assertionAddress), &assertion, sizeof(assertion), &read) ||
        read != sizeof(assertion)) {
        DWORD error = GetLastError();
        failDump(client, "the shared fields cannot be read", error != 0 ? error : ERROR_PARTIAL_COPY);
        return;
    }
    static const ZEFR_ASSERTION_INFORMATION noAssertion = {};
    job->arguments.requestingThreadId = threadId;
    job->arguments.exceptionPointers = exceptionPointers;
    job->arguments.hasAssertion = memcmp(&assertion, &noAssertion, sizeof(assertion)) != 0;
    job->arguments.assertion = assertion;
    // A crash has a real exception code (countsAsCrash); an on-demand dump
    // without an exception carries its kind there instead.
    uint64_t recordAddress = 0;
    DWORD code = 0;
    job->crash = exceptionPointers != 0 &&
                 ReadProcessMemory(process, at(exceptionPointers), &recordAddress, sizeof(recordAddress), &read) &&
                 read == sizeof(recordAddress) && recordAddress != 0 &&
                 ReadProcessMemory(process, at(recordAddress), &code, sizeof(code), &read) && read == sizeof(code) &&
                 countsAsCrash(code) && grantCrashPriority(client.processId(), job->takenAt);
    // The report: the context the writer reads out of the client, and the
    // record it sent, as they stand now.
    job->arguments.contextAddress = registration.contextAddress;
    job->arguments.contextSize = registration.contextSize;
    if (registration.information)
        job->arguments.record = std::make_shared<const ZEFR_APPLICATION_INFORMATION>(*registration.information);

    if (!prepare(client, *job)) return;
    client.job = job->id;
    waiting_.push(job->id, job->processId, job->crash);
    context_.log.event("dump-queued pid=%lu crash=%s code=0x%08lx waiting=%zu writers=%zu", job->processId,
                       job->crash ? "yes" : "no", static_cast<unsigned long>(code), waiting_.size(), runningWriters_);
    jobs_[job->id] = std::move(job);
    startWriters();
}

// Serves a command rather than the client itself: one such dump at a time for each connection,
// never in the crash lane. The reply is kept in the job and called when the outcome is known.
void DumpScheduler::takeFromOutside(ClientConnection& client, CommandReply reply) {
    if (client.outsideJob != 0) {
        reply(ExitCommandFailed, "a dump of process " + std::to_string(client.processId()) + " is in progress\n");
        return;
    }
    std::unique_ptr<DumpJob> job = newJob(client);
    job->arguments.takenFromOutside = true;
    // Moved in before prepare, whose failures are already answered through it.
    job->outsideReply = std::move(reply);
    if (!prepare(client, *job)) return;
    client.outsideJob = job->id;
    waiting_.push(job->id, job->processId, false);
    jobs_[job->id] = std::move(job);
    startWriters();
}

bool DumpScheduler::prepare(ClientConnection& client, DumpJob& job) {
    // From here on the client waits without running.
    job.suspended = SuspendedThreads::suspendProcess(client.processId(), client.registration.threadLeftRunning);
    const ClientRegistration& registration = client.registration;
    // Opened again for each dump by the rules of the registration: what the
    // user changed since is checked anew, and what the writer does goes
    // relative to this handle.
    if (DWORD error = job.files.openDirectory(registration.place)) {
        failJob(&client, job,
                error == ERROR_ACCESS_DENIED && registration.place.otherUser
                    ? "the client's user may not create files in the dump directory"
                : error == ERROR_CANT_ACCESS_FILE ? "the dump directory goes through a link"
                                                  : "the dump directory cannot be created",
                error);
        return false;
    }
    if (DWORD error = job.files.createFile(placement::newDumpId())) {
        failJob(&client, job, "the dump file cannot be created", error);
        return false;
    }
    job.owner = DumpOwner{registration.sameUser, registration.userSid, job.files.directory()};
    job.arguments.finalName = job.files.finalName();
    return true;
}

// A job from outside is answered with text, a client's own job with its failure event. When
// neither can be told, because the client is gone, nothing is logged or counted.
void DumpScheduler::failJob(ClientConnection* client, DumpJob& job, const char* what, DWORD error) {
    if (job.outsideReply) {
        ++dumpsFailed_;
        context_.log.problem("dump-from-outside-failed pid=%lu reason=%s error=%lu", job.processId, what, error);
        char text[200];
        snprintf(text, sizeof(text), "dump of process %lu failed: %s (error %lu)\n", job.processId, what, error);
        job.outsideReply(ExitCommandFailed, text);
        return;
    }
    if (client != nullptr) failDump(*client, what, error);
}

// Touches only a job still in the queue. One that already has a writer is left to finish and is
// settled in onWriterEnded.
void DumpScheduler::dropWaiting(uint64_t jobId) {
    if (!waiting_.remove(jobId)) return;
    auto found = jobs_.find(jobId);
    if (found == jobs_.end()) return;
    std::unique_ptr<DumpJob> job = std::move(found->second);
    jobs_.erase(found);
    if (job->outsideReply) failJob(nullptr, *job, "the process ended first", ERROR_PROCESS_ABORTED);
    if (jobs_.empty()) writerCount_.onIdle();
}

bool DumpScheduler::mayStartWriter() const {
    const uint32_t limit = writerCount_.limit();
    // Example: at a limit of 4 with four on-demand dumps running, a waiting crash allows a fifth
    // writer. The count is then 5 and no longer equals the limit, so no sixth follows. A fixed
    // count is never exceeded.
    if (runningWriters_ < limit) return true;
    // A crash that would wait behind on-demand dumps only gets a writer
    // beside them; a storm of crashes still shares the limit.
    return writerCount_.adapting() && waiting_.crashWaits() && runningCrashes_ == 0 && runningWriters_ == limit;
}

// Must be called after anything that queues a job or frees a writer. A job whose writer cannot
// start is failed and the loop goes on, so it does not hold up those behind it.
void DumpScheduler::startWriters() {
    while (!waiting_.empty() && mayStartWriter()) {
        const uint64_t jobId = waiting_.popNext();
        auto found = jobs_.find(jobId);
        if (found == jobs_.end()) continue;
        if (startWriter(*found->second)) {
            ++runningWriters_;
            if (found->second->crash) ++runningCrashes_;
            continue;
        }
        DWORD error = GetLastError();
        std::unique_ptr<DumpJob> job = std::move(found->second);
        jobs_.erase(found);
        ClientConnection* client = clients_.find(job->clientId);
        if (client != nullptr) forgetJob(*client, job->id);
        failJob(client, *job, "no dump writer could be started", error);
    }
    // Tells WriterCount which state the queue is in: empty resets the adaptation, while jobs
    // waiting behind a full set of writers open a measuring window.
    if (jobs_.empty())
        writerCount_.onIdle();
    else if (!waiting_.empty() && runningWriters_ >= writerCount_.limit())
        writerCount_.onBusy(GetTickCount64());
}

bool DumpScheduler::startWriter(DumpJob& job) {
    ClientConnection* client = clients_.find(job.clientId);
    if (client == nullptr) return false;
    StartedWriter started = startWriterProcess(programPath_, job.arguments, client->process.get(),
                                               job.files.fileHandle(), job.files.directoryHandle());
    if (!started) return false;
    job.writer = std::move(started.process);
    job.writerJob = std::move(started.job);
    job.writerStartedAt = GetTickCount64();
    job.deadline = job.writerStartedAt + WriterMilliseconds;
    if (!job.writerWait.start(context_.queue, job.writer.get(), WaitWriterEnded, job.id, true)) {
        TerminateProcess(job.writer.get(), ERROR_CANCELLED);
        WaitForSingleObject(job.writer.get(), 5000);
        return false;
    }
    return true;
}

void DumpScheduler::onWriterEnded(uint64_t jobId) {
    auto found = jobs_.find(jobId);
    if (found == jobs_.end()) return;
    std::unique_ptr<DumpJob> job = std::move(found->second);
    jobs_.erase(found);
    --runningWriters_;
    if (job->crash) --runningCrashes_;
    const uint32_t limitBefore = writerCount_.limit();
    // Runs after the writer is counted out and before the next ones start, so that they start
    // under the new limit.
    writerCount_.onDumpEnded(GetTickCount64(), job->writerStartedAt, !waiting_.empty());
    if (writerCount_.limit() != limitBefore)
        context_.log.event("writers-limit from=%lu to=%lu waiting=%zu", static_cast<unsigned long>(limitBefore),
                           static_cast<unsigned long>(writerCount_.limit()), waiting_.size());
    job->writerWait.reset();
    // Stands as the result if the exit code cannot be read, so that case counts as a failure.
    DWORD result = ERROR_GEN_FAILURE;
    GetExitCodeProcess(job->writer.get(), &result);
    ClientConnection* client = clients_.find(job->clientId);
    // The outcome is delivered while the client's threads are still suspended, so it is in place
    // when they run again.
    deliver(client, *job, result);
    job->suspended.resumeAll();
    startWriters();
    if (client != nullptr) client->sendNextServerMessage();
}

// The outcome to the client, the log and the uploader.
void DumpScheduler::deliver(ClientConnection* client, DumpJob& job, DWORD result) {
    LARGE_INTEGER size = {};
    GetFileSizeEx(job.files.fileHandle(), &size);
    const std::wstring path = job.files.finalPath();
    const std::wstring dumpId = job.files.dumpId();
    // Exit code 0 from a writer that someone else ended before its rename
    // is no dump; a dump kept under its name is whole and written, also when
    // its writer was ended afterwards (copying the attachments, say).
    const bool kept = job.files.keptUnderFinalName();
    if (result == 0 && !kept) result = ERROR_FILE_NOT_FOUND;
    if (result != 0 && kept) {
        context_.log.problem("writer-ended-after-dump pid=%lu result=%lu reason=the dump was whole and kept",
                             job.processId, result);
        result = 0;
    }
    if (result == 0)
        job.files.closeKeptElsewhere();
    else
        job.files.discard();
    const unsigned long long milliseconds = GetTickCount64() - job.takenAt;
    if (client != nullptr) forgetJob(*client, job.id);
    if (job.outsideReply) {
        deliverOutside(job, path, result, static_cast<long long>(size.QuadPart), milliseconds);
        if (result == 0) handUpload(job, path, client != nullptr ? &client->registration : nullptr);
        return;
    }
    if (client == nullptr) {
        context_.log.problem("dump-orphaned pid=%lu path=\"%s\" reason=the client ended meanwhile result=%lu",
                             job.processId, logText(path).c_str(), result);
        // A dump that was written is worth sending even without its client.
        if (result == 0) {
            ++dumpsWritten_;
            handUpload(job, path, nullptr);
        }
        return;
    }
    if (result != 0) {
        failDump(*client, describeWriterFailure(result), result);
        return;
    }
    ++dumpsWritten_;
    const std::wstring& directory = job.files.directory();
    DumpResultPayload payload = {};
    copyBoundedText(payload.dumpDirectory, directory.c_str(), directory.size());
    copyBoundedText(payload.dumpId, dumpId.c_str(), dumpId.size());
    // The result goes into the pipe before the client can look.
    bool sent = client->writeMessage(DumpResultMessage, &payload, sizeof(payload), client->registration.wireSize);
    SetEvent(client->event(DumpDoneEventHandle));
    ++client->dumpsWritten;
    context_.log.event(
        "dump pid=%lu path=\"%s\" size=%lld ms=%llu thread=%lu exception=%s assertion=%s result-message=%s "
        "waiting=%zu",
        job.processId, logText(path).c_str(), static_cast<long long>(size.QuadPart), milliseconds,
        static_cast<unsigned long>(job.arguments.requestingThreadId),
        job.arguments.exceptionPointers != 0 ? "yes" : "no", job.arguments.hasAssertion ? "yes" : "no",
        sent ? "yes" : "no", waiting_.size());
    handUpload(job, path, &client->registration);
}

void DumpScheduler::deliverOutside(DumpJob& job, const std::wstring& path, DWORD result, long long size,
                                   unsigned long long milliseconds) {
    if (result != 0) {
        failJob(nullptr, job, describeWriterFailure(result), result);
        return;
    }
    ++dumpsWritten_;
    context_.log.event("dump-from-outside pid=%lu path=\"%s\" size=%lld ms=%llu", job.processId, logText(path).c_str(),
                       size, milliseconds);
    job.outsideReply(ExitClean, "dump pid=" + std::to_string(job.processId) + " path=\"" + logText(path) + "\"\n");
}

void DumpScheduler::handUpload(const DumpJob& job, const std::wstring& path, const ClientRegistration* registration) {
    if (!uploader_) return;
    ++uploadsHanded_;
    if (registration == nullptr) {
        uploader_->queue(
            path, clientFormParts(static_cast<const ZEFR_APPLICATION_INFORMATION*>(nullptr), nullptr, job.processId),
            job.owner);
        return;
    }
    const ZEFR_DUMP_REQUEST_INFORMATION* request = registration->hasLastRequest ? &registration->lastRequest : nullptr;
    uploader_->queue(path,
                     registration->information
                         ? clientFormParts(registration->information.get(), request, job.processId)
                         : clientFormParts(&registration->shortInformation, request, job.processId),
                     job.owner);
}

// Compares ids, so the end of one job does not clear the mark of a later one.
void DumpScheduler::forgetJob(ClientConnection& client, uint64_t jobId) {
    if (client.job == jobId) client.job = 0;
    if (client.outsideJob == jobId) client.outsideJob = 0;
}

void DumpScheduler::finishWithin(DWORD milliseconds) {
    const ULONGLONG bound = GetTickCount64() + milliseconds;
    // A later call can only bring the end forward. After 20000 ms asked at tick 100000 the bound
    // is 120000, and the same call at 105000 changes nothing. 0 means no bound is set.
    if (finishBy_ == 0 || bound < finishBy_) finishBy_ = bound;
}

// Needs to be called regularly, as nothing here sets a timer. Past the bound, the waiting jobs
// fail first; the running ones then get finishBy_ as their deadline and are ended by the loop
// below in the same pass.
void DumpScheduler::checkDeadlines(ULONGLONG now) {
    if (finishBy_ != 0 && now > finishBy_) {
        while (!waiting_.empty()) {
            auto found = jobs_.find(waiting_.popNext());
            if (found == jobs_.end()) continue;
            std::unique_ptr<DumpJob> job = std::move(found->second);
            jobs_.erase(found);
            ClientConnection* client = clients_.find(job->clientId);
            if (client != nullptr) forgetJob(*client, job->id);
            failJob(client, *job, "the server ended before a writer was free", ERROR_SHUTDOWN_IN_PROGRESS);
        }
        for (auto& entry : jobs_)
            if (entry.second->writer && entry.second->deadline > finishBy_) entry.second->deadline = finishBy_;
    }
    for (auto& entry : jobs_) {
        DumpJob& job = *entry.second;
        if (job.writer && job.deadline != 0 && now > job.deadline) {
            // A deadline of 0 marks a writer already told to end, so it is not terminated twice.
            // The job stays in jobs_ until its end arrives in onWriterEnded, with ERROR_TIMEOUT as
            // the exit code.
            job.deadline = 0;
            TerminateProcess(job.writer.get(), ERROR_TIMEOUT);
        }
    }
}

// Ends only the waits; the writers and their jobs are left as they are.
void DumpScheduler::stopWatching() {
    for (auto& entry : jobs_) entry.second->writerWait.reset();
}

}  // namespace ZEFR::server
