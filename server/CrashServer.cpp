#include "server/CrashServer.h"

#include <vector>

#include "common/PipeProtocol.h"
#include "server/RegisteredWait.h"
#include "server/ServerCommand.h"

namespace ZEFR::server {

namespace {

constexpr DWORD QueueWaitMilliseconds = 200;  // how often deadlines are looked at

// A queue bound to no file; a failure gives a null handle, which start() reports.
HANDLE makeQueue() { return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1); }

std::wstring sessionMasterPipeName() {
    wchar_t name[MasterPipeNameCapacity];
    formatOwnSessionMasterPipeName(name);
    return name;
}

// The processors this process may run on: at most one writer for each.
uint32_t processorsToWriteOn() {
    DWORD_PTR processMask = 0, systemMask = 0;
    uint32_t count = 0;
    // Each step clears the lowest set bit, so the loop runs once per processor: 1011 goes to 1010,
    // 1000 and 0, giving 3.
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask))
        for (; processMask != 0; processMask &= processMask - 1) ++count;
    // Used when the call fails or reports an empty mask; the result is at least 1.
    if (count == 0) {
        SYSTEM_INFO system = {};
        GetSystemInfo(&system);
        count = system.dwNumberOfProcessors > 0 ? system.dwNumberOfProcessors : 1;
    }
    return count;
}

const char* describe(StopReason reason) {
    switch (reason) {
    case StopReason::Interrupt: return "interrupt";
    case StopReason::ConsoleClosed: return "console closed";
    case StopReason::ServiceStop: return "service stop";
    case StopReason::SystemShutdown: return "system shutdown";
    case StopReason::ControlChannel: return "stop command";
    }
    // Reached for a number outside the enum, which is possible because dispatch() casts it from a
    // packet.
    return "stop";
}

}  // namespace

// The parts hold references to one another, and scheduler_ and clients_ need each other, so one is
// handed over before it is constructed. Constructors must not use such a reference yet. Members
// are built in the order the class declares them, not the order of this list.
CrashServer::CrashServer(const ServerOptions& options, ServerLog& log)
    : options_(options),
      queue_(makeQueue()),
      context_(options_, log),
      operations_(queue_.get()),
      scheduler_(context_, clients_),
      clients_(context_, operations_, scheduler_),
      registrar_(context_, operations_, clients_, security_),
      commands_(context_, clients_, scheduler_),
      control_(context_, operations_, commands_, security_) {
    // Just a copy of the handle for the other parts; queue_ stays the owner.
    context_.queue = queue_.get();
}

CrashServer::~CrashServer() {
    // Waits end first, so that nothing posts to a closing queue.
    scheduler_.stopWatching();
    clients_.stopWatchingAll();
    // Pipe I/O is cancelled in the destructor's body, while the members it uses still exist; they
    // are destroyed after it.
    registrar_.cancelAll();
    control_.cancelAll();
}

int CrashServer::start() {
    if (!queue_) {
        context_.log.problem("start-failed reason=no completion port error=%lu", GetLastError());
        return ExitStartFailed;
    }
    wchar_t path[MAX_PATH * 2];
    DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof(path) / sizeof(path[0])));
    // A path that does not fit is cut and reported with the full buffer size, here 520 characters,
    // so that length is a failure as well.
    if (length == 0 || length >= sizeof(path) / sizeof(path[0])) {
        context_.log.problem("start-failed reason=own path unknown error=%lu", GetLastError());
        return ExitStartFailed;
    }
    scheduler_.setWriters(std::wstring(path, length), processorsToWriteOn(), options_.writers);
    // Has to precede listenOn(): the registrar and the control channel hold a reference to this
    // member, and the control pipe's attributes are taken from it on creation.
    security_ = PipeSecurity::forThisUser();

    std::vector<std::wstring> names;
    if (options_.listenSession) names.push_back(sessionMasterPipeName());
    if (options_.listenGlobal) names.push_back(GlobalMasterPipeName);
    for (const std::wstring& name : names) {
        int listening = registrar_.listenOn(name);
        if (listening != ExitClean) return listening;
        // Names are added after their pipe listens, so the status command lists pipes that were
        // really opened. With both scopes on there are four, each master pipe followed by its
        // control pipe.
        context_.pipeNames.push_back(name);
        const std::wstring control = controlPipeName(name);
        listening = control_.listenOn(control);
        if (listening != ExitClean) return listening;
        context_.pipeNames.push_back(control);
    }
    if (options_.upload.enabled()) {
        std::wstring error;
        ServerLog& log = context_.log;
        std::unique_ptr<DumpUploader> uploader = options_.upload.makeUploader(
            [&log](UploadLogKind kind, const std::string& line) {
                if (kind == UploadLogKind::Problem) {
                    // Passed as an argument, not as the format, because a percent sign in the line
                    // would otherwise be read as a specifier.
                    log.problem("%s", line.c_str());
                } else {
                    log.event("%s", line.c_str());
                }
            },
            error);
        // Uploads that were asked for but cannot be set up stop the start, even though the pipes
        // are listening by now.
        if (!uploader) {
            context_.log.problem("start-failed reason=%s", logText(error).c_str());
            return ExitStartFailed;
        }
        scheduler_.setUploader(std::move(uploader));
    }
    const WriterCount& writers = scheduler_.writerCount();
    context_.log.event("ready pid=%lu level=%ld writers=%lu writer-count=%s dump-roots=%zu", GetCurrentProcessId(),
                       static_cast<long>(options_.level), static_cast<unsigned long>(writers.ceiling()),
                       writers.adapting() ? "adapted" : "fixed", options_.dumpRoots.size());
    return ExitClean;
}

int CrashServer::run() {
    for (;;) {
        if (context_.ending && scheduler_.jobsInProgress() == 0 && !control_.answering()) break;
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        if (GetQueuedCompletionStatus(queue_.get(), &bytes, &key, &overlapped, QueueWaitMilliseconds))
            dispatch(key, bytes, overlapped);
        if (control_.takeStopRequest()) beginShutdown(describe(StopReason::ControlChannel));
        const ULONGLONG now = GetTickCount64();
        registrar_.checkDeadlines(now);
        clients_.checkDeadlines(now);
        scheduler_.checkDeadlines(now);
        control_.checkDeadlines(now);
    }
    // Clients keep their server-ended handle: it is signalled when this
    // process is gone.
    const ULONGLONG now = GetTickCount64();
    registrar_.writeRefusalCounts(now);
    control_.writeRefusalCounts(now);
    const size_t remaining = clients_.forgetAll();
    scheduler_.stopUploads();
    context_.log.event("ended clients=%zu", remaining);
    return ExitClean;
}

void CrashServer::dispatch(ULONG_PTR key, DWORD bytes, OVERLAPPED* overlapped) {
    const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(overlapped));
    switch (key) {
    case KeyObject: {
        const DWORD kind = bytes & 0xff;
        const bool timedOut = (bytes & 0x100) != 0;
        switch (kind) {
        case WaitIoDone: onIoDone(id); break;
        case WaitWriterEnded: scheduler_.onWriterEnded(id); break;
        case WaitDumpRequest: clients_.onDumpRequest(id); break;
        case WaitMessageRead: clients_.onMessageRead(id, timedOut); break;
        case WaitClientEnded: clients_.forget(id, "the process ended"); break;
        default: break;
        }
        break;
    }
    case KeyCommand: {
        std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(overlapped));
        // An empty line at the console is no command, and gets no answer.
        if (parseServerCommand(*line).kind == ServerCommand::Empty) break;
        ServerLog* log = &context_.log;
        // One answer: it reaches standard output whole or not at all.
        if (commands_.run(*line, [log](int, const std::string& answer) { log->answer(answer); })) beginShutdown("quit");
        break;
    }
    case KeyEndOfInput: beginShutdown("end of input"); break;
    case KeyQuit: beginShutdown(describe(static_cast<StopReason>(bytes))); break;
    default: break;
    }
}

void CrashServer::onIoDone(uint64_t operationId) {
    IoCompletion done = operations_.complete(operationId);
    // A packet whose operation is no longer known is ignored.
    if (!done.operation) return;
    if (isMasterPipeIo(done.operation->kind))
        registrar_.onIo(*done.operation, done.error, done.bytes);
    else if (isControlPipeIo(done.operation->kind))
        control_.onIo(*done.operation, done.error, done.bytes);
    else
        clients_.onMessagePipeIo(*done.operation, done.error, done.bytes);
}

void CrashServer::beginShutdown(const char* why) {
    if (context_.ending) return;
    context_.ending = true;
    context_.log.event("ending reason=%s dumps-in-progress=%zu", why, scheduler_.jobsInProgress());
    registrar_.cancelAll();
    control_.stopListening();
    scheduler_.finishWithin(StopMilliseconds);
}

void CrashServer::postStop(StopReason reason) {
    // Just posts a packet, so the shutdown itself happens in the loop, on the thread that owns the
    // state.
    PostQueuedCompletionStatus(queue_.get(), static_cast<DWORD>(reason), KeyQuit, nullptr);
}

void CrashServer::postEndOfInput() { PostQueuedCompletionStatus(queue_.get(), 0, KeyEndOfInput, nullptr); }

void CrashServer::postCommand(const std::string& line) {
    // The packet outlives this call, so it needs its own copy of the line. dispatch() frees it; if
    // posting fails nobody else will, so it is deleted here.
    auto* copy = new std::string(line);
    if (!PostQueuedCompletionStatus(queue_.get(), 0, KeyCommand, reinterpret_cast<OVERLAPPED*>(copy))) delete copy;
}

}  // namespace ZEFR::server
