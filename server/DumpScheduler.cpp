#include "server/DumpScheduler.h"

#include <cstdio>
#include <cstring>

#include "common/PipeProtocol.h"
#include "server/ClientTable.h"
#include "server/DumpPlacement.h"
#include "upload/ClientFormParts.h"

namespace ZEFR::server {

namespace {

constexpr ULONGLONG WriterMilliseconds = 120000;  // one dump by a writer process

}  // namespace

void DumpScheduler::failDump(ClientConnection& client, const char* what, DWORD error) {
    ++dumpsFailed_;
    SetEvent(client.event(DumpFailedEventHandle));
    context_.log.problem("dump-failed pid=%lu reason=%s error=%lu", client.processId(), what, error);
}

void DumpScheduler::take(ClientConnection& client) {
    const ClientRegistration& registration = client.registration;
    auto job = std::make_unique<DumpJob>();
    job->id = nextId_++;
    job->clientId = client.id();
    job->processId = client.processId();
    job->takenAt = GetTickCount64();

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
    job->arguments.processId = client.processId();
    job->arguments.requestingThreadId = threadId;
    job->arguments.exceptionPointers = exceptionPointers;
    job->arguments.dumpType = registration.dumpType;
    job->arguments.hasAssertion = memcmp(&assertion, &noAssertion, sizeof(assertion)) != 0;
    job->arguments.assertion = assertion;

    if (!prepare(client, *job)) return;
    client.job = job->id;
    waitingJobs_.push_back(job->id);
    jobs_[job->id] = std::move(job);
    startWriters();
}

void DumpScheduler::takeFromOutside(ClientConnection& client, CommandReply reply) {
    if (client.outsideJob != 0) {
        reply(ExitCommandFailed, "a dump of process " + std::to_string(client.processId()) + " is in progress\n");
        return;
    }
    auto job = std::make_unique<DumpJob>();
    job->id = nextId_++;
    job->clientId = client.id();
    job->processId = client.processId();
    job->takenAt = GetTickCount64();
    job->arguments.processId = client.processId();
    job->arguments.dumpType = client.registration.dumpType;
    job->arguments.takenFromOutside = true;
    job->outsideReply = std::move(reply);
    if (!prepare(client, *job)) return;
    client.outsideJob = job->id;
    waitingJobs_.push_back(job->id);
    jobs_[job->id] = std::move(job);
    startWriters();
}

bool DumpScheduler::prepare(ClientConnection& client, DumpJob& job) {
    // From here on the client waits without running.
    job.suspended = SuspendedThreads::suspendProcess(client.processId(), client.registration.threadLeftRunning);
    const ClientRegistration& registration = client.registration;
    job.directory = registration.dumpDirectory;
    DWORD error = createDumpDirectory(
        job.directory, registration.sameUser ? nullptr : rootOf(job.directory, context_.options.dumpRoots));
    if (error != 0) {
        failJob(&client, job, "the dump directory cannot be created", error);
        return false;
    }
    job.dumpId = newDumpId();
    std::wstring base = job.directory;
    if (base.back() != L'\\') base += L'\\';
    base += job.dumpId;
    job.path = base + L".dmp";
    job.temporaryPath = base + L".tmp";
    job.arguments.finalPath = job.path;
    if (!job.file.create(job.temporaryPath.c_str())) {
        failJob(&client, job, "the dump file cannot be created", GetLastError());
        return false;
    }
    return true;
}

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

void DumpScheduler::dropWaiting(uint64_t jobId) {
    for (auto queued = waitingJobs_.begin(); queued != waitingJobs_.end(); ++queued)
        if (*queued == jobId) {
            waitingJobs_.erase(queued);
            auto found = jobs_.find(jobId);
            if (found == jobs_.end()) return;
            std::unique_ptr<DumpJob> job = std::move(found->second);
            jobs_.erase(found);
            if (job->outsideReply) failJob(nullptr, *job, "the process ended first", ERROR_PROCESS_ABORTED);
            return;
        }
}

void DumpScheduler::startWriters() {
    while (runningWriters_ < maximumWriters_ && !waitingJobs_.empty()) {
        uint64_t jobId = waitingJobs_.front();
        waitingJobs_.pop_front();
        auto found = jobs_.find(jobId);
        if (found == jobs_.end()) continue;
        if (startWriter(*found->second)) {
            ++runningWriters_;
            continue;
        }
        DWORD error = GetLastError();
        std::unique_ptr<DumpJob> job = std::move(found->second);
        jobs_.erase(found);
        ClientConnection* client = clients_.find(job->clientId);
        if (client != nullptr) forgetJob(*client, job->id);
        failJob(client, *job, "no dump writer could be started", error);
    }
}

bool DumpScheduler::startWriter(DumpJob& job) {
    ClientConnection* client = clients_.find(job.clientId);
    if (client == nullptr) return false;
    job.writer = startWriterProcess(programPath_, job.arguments, client->process.get(), job.file.handle());
    if (!job.writer) return false;
    job.deadline = GetTickCount64() + WriterMilliseconds;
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
    job->writerWait.reset();
    DWORD result = ERROR_GEN_FAILURE;
    GetExitCodeProcess(job->writer.get(), &result);
    ClientConnection* client = clients_.find(job->clientId);
    deliver(client, *job, result);
    job->suspended.resumeAll();
    startWriters();
    if (client != nullptr) client->sendNextServerMessage();
}

// The outcome to the client, the log and the uploader.
void DumpScheduler::deliver(ClientConnection* client, DumpJob& job, DWORD result) {
    LARGE_INTEGER size = {};
    GetFileSizeEx(job.file.handle(), &size);
    // Exit code 0 from a writer that someone else ended before its rename
    // is no dump.
    if (result == 0 && GetFileAttributesW(job.path.c_str()) == INVALID_FILE_ATTRIBUTES) result = ERROR_FILE_NOT_FOUND;
    if (result == 0)
        job.file.closeKeptElsewhere();
    else
        job.file.discard();
    const unsigned long long milliseconds = GetTickCount64() - job.takenAt;
    if (client != nullptr) forgetJob(*client, job.id);
    if (job.outsideReply) {
        deliverOutside(job, result, static_cast<long long>(size.QuadPart), milliseconds);
        if (result == 0) handUpload(job.path, client != nullptr ? &client->registration : nullptr, job.processId);
        return;
    }
    if (client == nullptr) {
        context_.log.problem("dump-orphaned pid=%lu path=\"%s\" reason=the client ended meanwhile result=%lu",
                             job.processId, logText(job.path).c_str(), result);
        // A dump that was written is worth sending even without its client.
        if (result == 0) {
            ++dumpsWritten_;
            handUpload(job.path, nullptr, job.processId);
        }
        return;
    }
    if (result != 0) {
        failDump(*client, describeWriterFailure(result), result);
        return;
    }
    ++dumpsWritten_;
    DumpResultPayload payload = {};
    copyBoundedText(payload.dumpDirectory, job.directory.c_str(), job.directory.size());
    copyBoundedText(payload.dumpId, job.dumpId.c_str(), job.dumpId.size());
    // The result goes into the pipe before the client can look.
    bool sent = client->writeMessage(DumpResultMessage, &payload, sizeof(payload), client->registration.wireSize);
    SetEvent(client->event(DumpDoneEventHandle));
    ++client->dumpsWritten;
    context_.log.event(
        "dump pid=%lu path=\"%s\" size=%lld ms=%llu thread=%lu exception=%s assertion=%s result-message=%s",
        job.processId, logText(job.path).c_str(), static_cast<long long>(size.QuadPart), milliseconds,
        static_cast<unsigned long>(job.arguments.requestingThreadId),
        job.arguments.exceptionPointers != 0 ? "yes" : "no", job.arguments.hasAssertion ? "yes" : "no",
        sent ? "yes" : "no");
    handUpload(job.path, &client->registration, job.processId);
}

void DumpScheduler::deliverOutside(DumpJob& job, DWORD result, long long size, unsigned long long milliseconds) {
    if (result != 0) {
        failJob(nullptr, job, describeWriterFailure(result), result);
        return;
    }
    ++dumpsWritten_;
    context_.log.event("dump-from-outside pid=%lu path=\"%s\" size=%lld ms=%llu", job.processId,
                       logText(job.path).c_str(), size, milliseconds);
    job.outsideReply(ExitClean, "dump pid=" + std::to_string(job.processId) + " path=\"" + logText(job.path) + "\"\n");
}

void DumpScheduler::handUpload(const std::wstring& path, const ClientRegistration* registration, DWORD processId) {
    if (!uploader_) return;
    ++uploadsHanded_;
    if (registration == nullptr) {
        uploader_->queue(
            path, clientFormParts(static_cast<const ZEFR_APPLICATION_INFORMATION*>(nullptr), nullptr, processId));
        return;
    }
    const ZEFR_DUMP_REQUEST_INFORMATION* request = registration->hasLastRequest ? &registration->lastRequest : nullptr;
    uploader_->queue(path, registration->information
                               ? clientFormParts(registration->information.get(), request, processId)
                               : clientFormParts(&registration->shortInformation, request, processId));
}

void DumpScheduler::forgetJob(ClientConnection& client, uint64_t jobId) {
    if (client.job == jobId) client.job = 0;
    if (client.outsideJob == jobId) client.outsideJob = 0;
}

void DumpScheduler::finishWithin(DWORD milliseconds) {
    const ULONGLONG bound = GetTickCount64() + milliseconds;
    if (finishBy_ == 0 || bound < finishBy_) finishBy_ = bound;
}

void DumpScheduler::checkDeadlines(ULONGLONG now) {
    if (finishBy_ != 0 && now > finishBy_) {
        while (!waitingJobs_.empty()) {
            auto found = jobs_.find(waitingJobs_.front());
            waitingJobs_.pop_front();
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
            job.deadline = 0;
            TerminateProcess(job.writer.get(), ERROR_TIMEOUT);
        }
    }
}

void DumpScheduler::stopWatching() {
    for (auto& entry : jobs_) entry.second->writerWait.reset();
}

}  // namespace ZEFR::server
