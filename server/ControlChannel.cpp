/*
 * Runs a small state machine for each pipe instance: Listening, ReadingRequest, Running,
 * Answering, Closing, then Listening again. An instance has at most one operation in flight, whose
 * id it stores; onIo() matches completions against that id and starts the next step. Errors and
 * expired deadlines lead to recycle(), which disconnects the caller and listens again, or closes
 * the pipe once the server is ending. Stopping therefore needs context_.ending set before
 * listening is cancelled. A stop command merely sets a flag here, which the main loop collects.
 */
#include "server/ControlChannel.h"

#include <cstring>

#include "server/CommandRunner.h"
#include "server/PipeSecurity.h"

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;

namespace {

constexpr DWORD PipeBufferSize = 65536;

}  // namespace

std::wstring controlPipeName(const std::wstring& masterPipeName) { return masterPipeName + L"_Control"; }

int ControlChannel::listenOn(const std::wstring& name) {
    SECURITY_ATTRIBUTES attributes = security_.controlAttributes();
    for (DWORD i = 0; i < InstancesPerName; ++i) {
        // The first instance must be the first of its name on the machine, so creation fails if
        // another process already has the pipe. Later ones cannot carry that flag, since the first
        // exists by then. Remote callers are rejected by the pipe itself.
        UniqueHandle pipe(CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, InstancesPerName,
            PipeBufferSize, PipeBufferSize, 0, &attributes));
        if (!pipe) {
            // Read before logging, which could change the thread's last error.
            DWORD error = GetLastError();
            context_.log.problem("start-failed reason=cannot create %s error=%lu", logText(name).c_str(), error);
            // Just the first instance can tell that the name is taken; the same errors on a later
            // one are an ordinary start failure.
            return i == 0 && (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) ? ExitPipeOwned
                                                                                        : ExitStartFailed;
        }
        // Held by pointer, so references to an instance stay valid while the vector grows.
        auto instance = std::make_unique<Instance>();
        instance->id = nextId_++;
        instance->name = name;
        instance->pipe = std::move(pipe);
        instances_.push_back(std::move(instance));
        listen(*instances_.back());
    }
    context_.log.event("control pipe=\"%s\"", logText(name).c_str());
    return ExitClean;
}

ControlChannel::Instance* ControlChannel::find(uint64_t id) {
    for (auto& instance : instances_)
        if (instance->id == id) return instance.get();
    return nullptr;
}

void ControlChannel::listen(Instance& instance) {
    instance.state = Instance::State::Listening;
    instance.deadline = 0;
    instance.peerProcessId = 0;
    // Drawn from the same counter as the instance ids: the first instance created gets id 1 and
    // connection 2, the second id 3 and connection 4. No number is given out twice.
    instance.connection = nextId_++;
    IoOperation* operation = operations_.begin(IoKind::ControlConnect, instance.id, instance.pipe.get(), 0);
    if (operation == nullptr) return;
    instance.operation = operation->id;
    OverlappedOperations::issueConnect(*operation);
}

// Expects that no operation is pending on the instance, since it forgets the id. The disconnect is
// needed before the same pipe instance can accept another caller.
void ControlChannel::recycle(Instance& instance) {
    instance.operation = 0;
    DisconnectNamedPipe(instance.pipe.get());
    if (context_.ending) {
        // The state is left as it was, so a closed instance is known by its empty pipe handle;
        // answering() and the cancel methods test for that.
        instance.pipe.reset();
        return;
    }
    listen(instance);
}

void ControlChannel::onIo(IoOperation& operation, DWORD error, DWORD bytes) {
    Instance* instance = find(operation.owner);
    // Drops a completion that the instance no longer waits for.
    if (instance == nullptr || instance->operation != operation.id) return;
    instance->operation = 0;
    switch (operation.kind) {
    case IoKind::ControlConnect: {
        // A failed or cancelled connect ends here too, as does a caller who arrives while the
        // server is ending.
        if (error != 0 || context_.ending) {
            recycle(*instance);
            return;
        }
        ULONG peer = 0;
        // If the lookup fails the id stays 0, which peerIsAllowed() refuses.
        GetNamedPipeClientProcessId(instance->pipe.get(), &peer);
        instance->peerProcessId = peer;
        IoOperation* read = operations_.begin(IoKind::ControlRead, instance->id, instance->pipe.get(), RequestBytes);
        if (read == nullptr) {
            recycle(*instance);
            return;
        }
        instance->state = Instance::State::ReadingRequest;
        instance->operation = read->id;
        instance->deadline = GetTickCount64() + StepMilliseconds;
        OverlappedOperations::issueRead(*read);
        return;
    }
    case IoKind::ControlRead:
        // How this read ended does not matter: a closed pipe, a stray byte or a cancelled wait all
        // mean that the exchange is over.
        if (instance->state == Instance::State::Closing)
            recycle(*instance);
        else
            onRequest(*instance, operation.buffer.data(), bytes, error);
        return;
    case IoKind::ControlWrite:
        if (error != 0)
            recycle(*instance);
        else
            awaitClose(*instance);
        return;
    default: return;
    }
}

void ControlChannel::onRequest(Instance& instance, const uint8_t* bytes, DWORD size, DWORD error) {
    if (error != 0) {
        // The buffer holds RequestBytes, so a message of 1025 bytes arrives as a part with this
        // error and is never run. Other errors, such as a read cancelled at its deadline, leave
        // nobody to answer.
        if (error == ERROR_MORE_DATA)
            answer(instance, ExitUsage, "command longer than 1024 bytes\n");
        else
            recycle(instance);
        return;
    }
    if (!peerIsAllowed(instance.peerProcessId)) {
        context_.log.problem("control-refused pid=%lu reason=neither the server's user nor an administrator",
                             instance.peerProcessId);
        answer(instance, ExitRefused, "refused: only the server's user and administrators may control it\n");
        return;
    }
    std::string line(reinterpret_cast<const char*>(bytes), size);
    // Keeps the log entry on one line and stops a null from cutting it short at "%s". "status\r\n"
    // becomes "status" and two spaces.
    for (char& c : line)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    context_.log.event("control pid=%lu command=\"%s\"", instance.peerProcessId, line.c_str());
    instance.state = Instance::State::Running;
    // No deadline while the command runs, because a dump can take longer than one step.
    instance.deadline = 0;
    // The callback keeps numbers instead of a reference and looks the instance up when it is
    // called. The Running test also makes a second reply to the same command do nothing.
    const uint64_t instanceId = instance.id, connection = instance.connection;
    if (commands_.run(line, [this, instanceId, connection](int exitCode, const std::string& text) {
            Instance* target = find(instanceId);
            if (target != nullptr && target->connection == connection && target->state == Instance::State::Running)
                answer(*target, exitCode, text);
        }))
        stopRequested_ = true;
}

void ControlChannel::answer(Instance& instance, int exitCode, const std::string& text) {
    const uint32_t code = static_cast<uint32_t>(exitCode);
    // Code and text share one buffer and one write, so they form a single message: code 0 with
    // "ab\n" is 4 + 3 = 7 bytes.
    IoOperation* write =
        operations_.begin(IoKind::ControlWrite, instance.id, instance.pipe.get(), sizeof(code) + text.size());
    if (write == nullptr) {
        recycle(instance);
        return;
    }
    memcpy(write->buffer.data(), &code, sizeof(code));
    if (!text.empty()) memcpy(write->buffer.data() + sizeof(code), text.data(), text.size());
    instance.state = Instance::State::Answering;
    instance.operation = write->id;
    instance.deadline = GetTickCount64() + StepMilliseconds;
    OverlappedOperations::issueWrite(*write);
}

// A written answer may still sit in the pipe: the caller's close (its read
// ends with a broken pipe) or the step's deadline lets the instance go.
void ControlChannel::awaitClose(Instance& instance) {
    // One byte is enough, as this read exists to notice the caller's close.
    IoOperation* read = operations_.begin(IoKind::ControlRead, instance.id, instance.pipe.get(), 1);
    if (read == nullptr) {
        recycle(instance);
        return;
    }
    instance.state = Instance::State::Closing;
    instance.operation = read->id;
    instance.deadline = GetTickCount64() + StepMilliseconds;
    OverlappedOperations::issueRead(*read);
}

bool ControlChannel::peerIsAllowed(DWORD processId) {
    // Unknown callers and processes that cannot be opened are refused.
    if (processId == 0) return false;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) return false;
    return isSameUser(process.get()) || runsAsAdministrator(process.get());
}

void ControlChannel::checkDeadlines(ULONGLONG now) {
    for (auto& instance : instances_) {
        if (instance->deadline != 0 && now > instance->deadline && instance->operation != 0) {
            // Cleared so that the operation is cancelled once. The instance is not recycled here:
            // the cancelled operation still completes, and onIo() does it then.
            instance->deadline = 0;
            if (IoOperation* operation = operations_.find(instance->operation))
                CancelIoEx(instance->pipe.get(), &operation->overlapped);
        }
    }
}

bool ControlChannel::answering() const {
    // Running counts as well, so a command whose answer is still to come keeps the server alive.
    for (const auto& instance : instances_)
        if (instance->pipe &&
            (instance->state == Instance::State::Answering || instance->state == Instance::State::Running ||
             instance->state == Instance::State::Closing))
            return true;
    return false;
}

bool ControlChannel::takeStopRequest() {
    // Reading clears the flag, so one stop command is reported once.
    const bool requested = stopRequested_;
    stopRequested_ = false;
    return requested;
}

void ControlChannel::cancelListening() {
    // The cancelled connect comes back through onIo() to recycle(), which closes the pipe if
    // context_.ending is already set and would listen again otherwise.
    for (auto& instance : instances_)
        if (instance->pipe && instance->state == Instance::State::Listening) CancelIoEx(instance->pipe.get(), nullptr);
}

void ControlChannel::cancelAll() {
    for (auto& instance : instances_)
        if (instance->pipe) CancelIoEx(instance->pipe.get(), nullptr);
}

}  // namespace ZEFR::server
