#include "server/CrashServer.h"

#include <sddl.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/PipeProtocol.h"
#include "server/DumpPlacement.h"
#include "server/RegistrationRules.h"
#include "server/ServerCommand.h"
#include "upload/ClientFormParts.h"

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;

namespace {

// Bounds on what a client may keep the server waiting for.
constexpr ULONGLONG RegistrationStepMilliseconds = 5000;  // each read or write of a registration
constexpr ULONGLONG MessageReadMilliseconds = 10000;      // a client's watcher reading a server message
constexpr ULONGLONG WriterMilliseconds = 120000;          // one dump by a writer process
constexpr DWORD QueueWaitMilliseconds = 200;              // how often deadlines are looked at

constexpr DWORD MasterInstancesPerName = 16;
constexpr size_t MaximumClients = 512;
constexpr size_t MaximumClientsPerProcess = 8;
constexpr size_t MaximumQueuedServerMessages = 64;
constexpr DWORD PipeBufferSize = 65536;

constexpr DWORD ClientProcessRights =
    PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | SYNCHRONIZE;
constexpr DWORD WriterProcessRights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE;

std::wstring sessionMasterPipeName() {
    wchar_t name[MasterPipeNameCapacity];
    formatOwnSessionMasterPipeName(name);
    return name;
}

// The user of a process's token, as a SID copied out of the token.
std::vector<uint8_t> tokenUser(HANDLE process) {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return {};
    UniqueHandle token(rawToken);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 4096) return {};
    std::vector<uint8_t> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!IsValidSid(sid)) return {};
    DWORD length = GetLengthSid(sid);
    const uint8_t* bytes = static_cast<const uint8_t*>(sid);
    return std::vector<uint8_t>(bytes, bytes + length);
}

bool sameUser(HANDLE process) {
    std::vector<uint8_t> own = tokenUser(GetCurrentProcess());
    std::vector<uint8_t> other = tokenUser(process);
    return !own.empty() && own == other;
}

// Pipes that any signed-in user may open for reading and writing but not
// add instances to; full control for the system, administrators and the
// server's own user.
std::vector<uint8_t> makePipeSecurity() {
    std::vector<uint8_t> user = tokenUser(GetCurrentProcess());
    if (user.empty()) return {};
    LPWSTR userText = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(user.data()), &userText)) return {};
    velmor::lumo::osdep::UniqueLocalMemory userTextOwner(userText);
    std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;";
    sddl += userText;
    sddl += L")(A;;0x0012019b;;;AU)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, &size))
        return {};
    velmor::lumo::osdep::UniqueLocalMemory descriptorOwner(descriptor);
    const uint8_t* bytes = static_cast<const uint8_t*>(descriptor);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// printf into the end of a text.
void appendFormat(std::string& text, const char* format, ...) {
    va_list arguments, measuring;
    va_start(arguments, format);
    va_copy(measuring, arguments);
    const int length = vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length > 0) {
        const size_t at = text.size();
        text.resize(at + static_cast<size_t>(length) + 1);
        vsnprintf(&text[at], static_cast<size_t>(length) + 1, format, arguments);
        text.resize(at + static_cast<size_t>(length));
    }
    va_end(arguments);
}

}  // namespace

// One overlapped pipe operation. Its OVERLAPPED and buffer live until the
// system is done with them, whatever happened to its owner meanwhile.
struct CrashServer::IoOperation {
    uint64_t id = 0;
    IoKind kind = IoKind::MasterConnect;
    uint64_t owner = 0;
    HANDLE file = nullptr;
    OVERLAPPED overlapped = {};
    UniqueHandle event;
    RegisteredWait wait;
    std::vector<uint8_t> buffer;
    bool failedAtOnce = false;  // the call failed without starting; error holds why
    DWORD error = 0;
};

struct CrashServer::MasterInstance {
    enum class State { Listening, ReadingRequest, Replying, ReadingAcknowledgement };
    uint64_t id = 0;
    std::wstring name;
    UniqueHandle pipe;
    State state = State::Listening;
    uint64_t operation = 0;  // the operation in flight
    ULONGLONG deadline = 0;  // 0: none
    uint64_t clientId = 0;   // the client being registered
    DWORD pipeClientId = 0;
};

struct CrashServer::Client {
    uint64_t id = 0;
    DWORD processId = 0;
    bool active = false;  // acknowledged its registration
    bool sameUser = false;
    int32_t requestLevel = 0;
    int32_t acknowledgedLevel = 0;
    uint32_t wireSize = SmallWireSize;  // the connection's message size
    UniqueHandle process;
    std::array<UniqueHandle, ServerEndedHandle> events;  // in RegistrationHandle order
    UniqueHandle messagePipe;
    bool pipeConnected = false;
    bool pipeDiscarding = false;  // reading the rest of an oversized message
    uint64_t pipeOperation = 0;   // connect or read in flight
    uint64_t writeOperation = 0;
    std::wstring dumpDirectory;
    std::wstring messagePipeName;
    uint32_t dumpType = 0;
    uint64_t threadIdAddress = 0, exceptionPointersAddress = 0, assertionAddress = 0;
    ZEFR_APPLICATION_INFORMATION_SHORT shortInformation = {};
    std::unique_ptr<ZEFR_APPLICATION_INFORMATION> information;  // from a type-8 message
    bool hasLastRequest = false;
    ZEFR_DUMP_REQUEST_INFORMATION lastRequest = {};
    RegisteredWait dumpRequestWait, messageReadWait, endWait;
    uint64_t job = 0;           // the dump being taken or written
    bool dumpDeferred = false;  // a request that waits for a server message to be read
    std::deque<std::array<uint8_t, HostDataPayloadSize>> outgoing;
    bool awaitingRead = false;
    ULONGLONG readDeadline = 0;
    unsigned dumpsWritten = 0;

    HANDLE event(RegistrationHandle role) const { return events[role].get(); }
};

struct CrashServer::DumpJob {
    uint64_t id = 0;
    uint64_t clientId = 0;
    DWORD processId = 0;
    std::wstring directory, dumpId, path;
    UniqueHandle file;
    WriterJob arguments;
    SuspendedThreads suspended;
    ULONGLONG takenAt = 0;
    ULONGLONG deadline = 0;
    UniqueHandle writer;
    RegisteredWait writerWait;
};

CrashServer::CrashServer(const ServerOptions& options, ServerLog& log) : options_(options), log_(log) {}

CrashServer::~CrashServer() {
    // Waits end first, so that nothing posts to a closing queue.
    for (auto& job : jobs_) job.second->writerWait.reset();
    for (auto& client : clients_) {
        client.second->dumpRequestWait.reset();
        client.second->messageReadWait.reset();
        client.second->endWait.reset();
    }
    for (auto& master : masters_)
        if (master->pipe) CancelIoEx(master->pipe.get(), nullptr);
    for (auto& client : clients_)
        if (client.second->messagePipe) CancelIoEx(client.second->messagePipe.get(), nullptr);
    for (auto& operation : operations_) {
        operation.second->wait.reset();
        // A cancelled operation still writes its OVERLAPPED once; wait for that.
        if (!operation.second->failedAtOnce && operation.second->event)
            WaitForSingleObject(operation.second->event.get(), 1000);
    }
}

// ---- I/O ----

CrashServer::IoOperation* CrashServer::beginIo(IoKind kind, uint64_t owner, HANDLE file, size_t bufferSize) {
    auto operation = std::make_unique<IoOperation>();
    operation->id = nextId_++;
    operation->kind = kind;
    operation->owner = owner;
    operation->file = file;
    operation->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!operation->event) return nullptr;
    operation->overlapped.hEvent = operation->event.get();
    operation->buffer.resize(bufferSize);
    if (!operation->wait.start(queue_.get(), operation->event.get(), WaitIoDone, operation->id, true)) return nullptr;
    IoOperation* raw = operation.get();
    operations_[raw->id] = std::move(operation);
    return raw;
}

bool CrashServer::issueConnect(IoOperation* operation) {
    if (ConnectNamedPipe(operation->file, &operation->overlapped)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return true;
    // Connected before the call (ERROR_PIPE_CONNECTED) or failed: the system
    // does not signal the event then.
    operation->failedAtOnce = true;
    operation->error = error == ERROR_PIPE_CONNECTED ? 0 : error;
    SetEvent(operation->event.get());
    return error == ERROR_PIPE_CONNECTED;
}

bool CrashServer::issueRead(IoOperation* operation) {
    if (ReadFile(operation->file, operation->buffer.data(), static_cast<DWORD>(operation->buffer.size()), nullptr,
                 &operation->overlapped))
        return true;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING || error == ERROR_MORE_DATA) {
        if (error == ERROR_MORE_DATA) SetEvent(operation->event.get());
        return true;
    }
    operation->failedAtOnce = true;
    operation->error = error;
    SetEvent(operation->event.get());
    return false;
}

bool CrashServer::issueWrite(IoOperation* operation) {
    if (WriteFile(operation->file, operation->buffer.data(), static_cast<DWORD>(operation->buffer.size()), nullptr,
                  &operation->overlapped))
        return true;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return true;
    operation->failedAtOnce = true;
    operation->error = error;
    SetEvent(operation->event.get());
    return false;
}

void CrashServer::onIoDone(uint64_t operationId) {
    auto found = operations_.find(operationId);
    if (found == operations_.end()) return;
    std::unique_ptr<IoOperation> operation = std::move(found->second);
    operations_.erase(found);
    operation->wait.reset();
    DWORD error = operation->error, bytes = 0;
    if (!operation->failedAtOnce) {
        // The event is set, so the result is final; nothing waits here.
        if (!GetOverlappedResult(operation->file, &operation->overlapped, &bytes, FALSE)) error = GetLastError();
    }
    switch (operation->kind) {
    case IoKind::MasterConnect:
    case IoKind::MasterRead:
    case IoKind::MasterReply:
    case IoKind::MasterAcknowledgement:
        for (auto& master : masters_)
            if (master->id == operation->owner && master->operation == operation->id) {
                master->operation = 0;
                onMasterIo(*master, *operation, error, bytes);
                break;
            }
        break;
    case IoKind::MessageConnect:
    case IoKind::MessageRead:
    case IoKind::MessageWrite:
        if (Client* client = findClient(operation->owner)) onMessageIo(*client, *operation, error, bytes);
        break;
    }
}

// ---- Master pipes ----

bool CrashServer::createMasterInstance(const std::wstring& name, bool first, int& exitCode) {
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), pipeSecurity_.empty() ? nullptr : pipeSecurity_.data(),
                                      FALSE};
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    UniqueHandle pipe(CreateNamedPipeW(
        name.c_str(), openMode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        MasterInstancesPerName, PipeBufferSize, PipeBufferSize, 0, &attributes));
    if (!pipe) {
        DWORD error = GetLastError();
        if (first && (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)) {
            log_.problem("refused-start reason=another process already owns %s error=%lu", logText(name).c_str(),
                         error);
            exitCode = ExitPipeOwned;
        } else {
            log_.problem("start-failed reason=cannot create %s error=%lu", logText(name).c_str(), error);
            exitCode = ExitStartFailed;
        }
        return false;
    }
    auto instance = std::make_unique<MasterInstance>();
    instance->id = nextId_++;
    instance->name = name;
    instance->pipe = std::move(pipe);
    masters_.push_back(std::move(instance));
    listen(*masters_.back());
    return true;
}

void CrashServer::listen(MasterInstance& instance) {
    instance.state = MasterInstance::State::Listening;
    instance.deadline = 0;
    instance.clientId = 0;
    instance.pipeClientId = 0;
    IoOperation* operation = beginIo(IoKind::MasterConnect, instance.id, instance.pipe.get(), 0);
    if (operation == nullptr) {
        log_.problem("master-failed pipe=%s reason=no resources for a connection", logText(instance.name).c_str());
        return;
    }
    instance.operation = operation->id;
    issueConnect(operation);
}

void CrashServer::recycle(MasterInstance& instance) {
    if (instance.clientId != 0) forget(instance.clientId, nullptr);
    DisconnectNamedPipe(instance.pipe.get());
    if (ending_) {
        instance.pipe.reset();
        return;
    }
    listen(instance);
}

void CrashServer::onMasterIo(MasterInstance& instance, IoOperation& operation, DWORD error, DWORD bytes) {
    if (ending_) {
        recycle(instance);
        return;
    }
    switch (operation.kind) {
    case IoKind::MasterConnect: {
        if (error != 0) {
            recycle(instance);
            return;
        }
        ULONG clientProcess = 0;
        GetNamedPipeClientProcessId(instance.pipe.get(), &clientProcess);
        instance.pipeClientId = clientProcess;
        IoOperation* read = beginIo(IoKind::MasterRead, instance.id, instance.pipe.get(), RegistrationMessageSize);
        if (read == nullptr) {
            recycle(instance);
            return;
        }
        instance.state = MasterInstance::State::ReadingRequest;
        instance.operation = read->id;
        instance.deadline = GetTickCount64() + RegistrationStepMilliseconds;
        issueRead(read);
        return;
    }
    case IoKind::MasterRead: onRegistrationRequest(instance, operation.buffer.data(), bytes, error); return;
    case IoKind::MasterReply: {
        if (error != 0) {
            log_.problem("refused pid=%lu reason=the registration reply could not be written error=%lu",
                         instance.pipeClientId, error);
            recycle(instance);
            return;
        }
        IoOperation* read =
            beginIo(IoKind::MasterAcknowledgement, instance.id, instance.pipe.get(), RegistrationMessageSize);
        if (read == nullptr) {
            recycle(instance);
            return;
        }
        instance.state = MasterInstance::State::ReadingAcknowledgement;
        instance.operation = read->id;
        instance.deadline = GetTickCount64() + RegistrationStepMilliseconds;
        issueRead(read);
        return;
    }
    case IoKind::MasterAcknowledgement: {
        Client* client = findClient(instance.clientId);
        if (client == nullptr) {
            recycle(instance);
            return;
        }
        if (error != 0 || !isRegistrationAcknowledgement(operation.buffer.data(), bytes)) {
            log_.problem("refused pid=%lu reason=%s", client->processId,
                         error == ERROR_OPERATION_ABORTED
                             ? "no acknowledgement in time"
                             : "the acknowledgement is not a registration acknowledgement");
            recycle(instance);
            return;
        }
        RegistrationMessage acknowledgement;
        memcpy(&acknowledgement, operation.buffer.data(), sizeof(acknowledgement));
        client->acknowledgedLevel = acknowledgement.protocolLevel;
        instance.clientId = 0;  // the client now lives on its own
        activate(*client);
        recycle(instance);
        return;
    }
    default: return;
    }
}

void CrashServer::onRegistrationRequest(MasterInstance& instance, const uint8_t* bytes, DWORD size, DWORD error) {
    const DWORD pipeClient = instance.pipeClientId;
    if (error == ERROR_MORE_DATA) {
        log_.problem("refused pid=%lu reason=request longer than %lu bytes", pipeClient,
                     static_cast<unsigned long>(RegistrationMessageSize));
        recycle(instance);
        return;
    }
    if (error != 0) {
        log_.problem("refused pid=%lu reason=%s error=%lu", pipeClient,
                     error == ERROR_OPERATION_ABORTED ? "no request in time" : "the request could not be read", error);
        recycle(instance);
        return;
    }
    RequestCheck check = checkRegistrationRequest(bytes, size, pipeClient);
    if (!check.accepted) {
        log_.problem("refused pid=%lu reason=%s", pipeClient, check.reason.c_str());
        recycle(instance);
        return;
    }
    RegistrationMessage request;
    memcpy(&request, bytes, sizeof(request));

    size_t ofProcess = 0;
    for (auto& entry : clients_)
        if (entry.second->processId == request.processId) ++ofProcess;
    if (clients_.size() >= MaximumClients || ofProcess >= MaximumClientsPerProcess) {
        log_.problem("refused pid=%lu reason=too many registered clients", pipeClient);
        recycle(instance);
        return;
    }

    auto client = std::make_unique<Client>();
    client->id = nextId_++;
    client->processId = request.processId;
    client->requestLevel = request.protocolLevel;
    client->wireSize = options_.level < LargeMessagesLevel ? SmallWireSize : LargeWireSize;
    client->messagePipeName = check.messagePipeName;
    client->dumpType = request.dumpType;
    client->threadIdAddress = request.threadIdAddress;
    client->exceptionPointersAddress = request.exceptionPointersAddress;
    client->assertionAddress = request.assertionInformationAddress;
    client->shortInformation = request.applicationInformation;
    client->process.reset(OpenProcess(ClientProcessRights, FALSE, request.processId));
    Client& registering = *client;
    clients_[client->id] = std::move(client);
    instance.clientId = registering.id;

    std::string reason = refuseReasonForClient(registering, check);
    if (!reason.empty()) {
        log_.problem("refused pid=%lu reason=%s", pipeClient, reason.c_str());
        recycle(instance);
        return;
    }

    // The eight handles, valid inside the client.
    RegistrationMessage reply = {};
    reply.tag = RegistrationReplyTag;
    reply.protocolLevel = options_.level;
    reply.processId = GetCurrentProcessId();
    for (size_t role = 0; role < RegistrationHandleCount; ++role) {
        HANDLE source = role == ServerEndedHandle ? GetCurrentProcess() : registering.events[role].get();
        DWORD rights = role == ServerEndedHandle ? SYNCHRONIZE : (EVENT_MODIFY_STATE | SYNCHRONIZE);
        HANDLE remote = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), source, registering.process.get(), &remote, rights, FALSE, 0) ||
            remote == nullptr) {
            DWORD failure = GetLastError();
            for (size_t done = 0; done < role; ++done)
                DuplicateHandle(registering.process.get(), reinterpret_cast<HANDLE>(reply.handles[done]), nullptr,
                                nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
            log_.problem("refused pid=%lu reason=handles could not be given to the client error=%lu", pipeClient,
                         failure);
            recycle(instance);
            return;
        }
        reply.handles[role] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(remote));
    }
    IoOperation* write = beginIo(IoKind::MasterReply, instance.id, instance.pipe.get(), sizeof(reply));
    if (write == nullptr) {
        recycle(instance);
        return;
    }
    memcpy(write->buffer.data(), &reply, sizeof(reply));
    instance.state = MasterInstance::State::Replying;
    instance.operation = write->id;
    instance.deadline = GetTickCount64() + RegistrationStepMilliseconds;
    issueWrite(write);
}

// Everything a registration needs besides the request's own checks: the
// client's process, the rule on its dump directory, the events and the
// message pipe. An empty text means all is ready.
std::string CrashServer::refuseReasonForClient(Client& client, const RequestCheck& check) {
    char text[200];
    if (!client.process) {
        snprintf(text, sizeof(text), "the process cannot be opened error=%lu", GetLastError());
        return text;
    }
    client.sameUser = sameUser(client.process.get());
    if (!client.sameUser && !isUnderRoot(check.dumpDirectory, options_.dumpRoots))
        return describe(DirectoryProblem::OutsideRoots);
    client.dumpDirectory = check.dumpDirectory;

    // Auto-reset where only the server waits; manual where the client resets.
    const bool manualReset[ServerEndedHandle] = {false, true, true, false, true, true, false};
    for (size_t role = 0; role < client.events.size(); ++role) {
        client.events[role].reset(CreateEventW(nullptr, manualReset[role], FALSE, nullptr));
        if (!client.events[role]) {
            snprintf(text, sizeof(text), "events cannot be created error=%lu", GetLastError());
            return text;
        }
    }

    // The message pipe exists before the reply, so that the client can open
    // it right after registering.
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), pipeSecurity_.empty() ? nullptr : pipeSecurity_.data(),
                                      FALSE};
    client.messagePipe.reset(CreateNamedPipeW(
        client.messagePipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, PipeBufferSize,
        PipeBufferSize, 0, &attributes));
    if (!client.messagePipe) {
        DWORD error = GetLastError();
        snprintf(text, sizeof(text), "%s error=%lu",
                 error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY ? "message pipe name already in use"
                                                                          : "message pipe cannot be created",
                 error);
        return text;
    }
    listenForMessages(client);
    return {};
}

// ---- Clients ----

CrashServer::Client* CrashServer::findClient(uint64_t id) {
    auto found = clients_.find(id);
    return found == clients_.end() ? nullptr : found->second.get();
}

void CrashServer::activate(Client& client) {
    client.active = true;
    bool waiting = client.dumpRequestWait.start(queue_.get(), client.event(DumpRequestEventHandle), WaitDumpRequest,
                                                client.id, false) &&
                   client.messageReadWait.start(queue_.get(), client.event(MessageReadEventHandle), WaitMessageRead,
                                                client.id, false) &&
                   client.endWait.start(queue_.get(), client.process.get(), WaitClientEnded, client.id, true);
    if (!waiting) {
        log_.problem("refused pid=%lu reason=the client's events cannot be watched error=%lu", client.processId,
                     GetLastError());
        forget(client.id, nullptr);
        return;
    }
    log_.event(
        "registered pid=%lu level=%ld server-level=%ld acknowledged-level=%ld dump-type=0x%lx same-user=%s "
        "application=\"%s\" dump-directory=\"%s\" message-pipe=\"%s\"",
        client.processId, static_cast<long>(client.requestLevel), static_cast<long>(options_.level),
        static_cast<long>(client.acknowledgedLevel), static_cast<unsigned long>(client.dumpType),
        client.sameUser ? "yes" : "no",
        logText(client.shortInformation.text32, sizeof(client.shortInformation.text32) / sizeof(wchar_t)).c_str(),
        logText(client.dumpDirectory).c_str(), logText(client.messagePipeName).c_str());
}

void CrashServer::forget(uint64_t clientId, const char* why) {
    auto found = clients_.find(clientId);
    if (found == clients_.end()) return;
    std::unique_ptr<Client> client = std::move(found->second);
    clients_.erase(found);
    if (why != nullptr) log_.event("client-ended pid=%lu reason=%s", client->processId, why);
    client->dumpRequestWait.reset();
    client->messageReadWait.reset();
    client->endWait.reset();
    // A dump that waits for a writer is dropped; one being written ends on
    // its own and finds no client.
    if (client->job != 0) {
        for (auto queued = waitingJobs_.begin(); queued != waitingJobs_.end(); ++queued)
            if (*queued == client->job) {
                waitingJobs_.erase(queued);
                jobs_.erase(client->job);
                break;
            }
    }
    if (client->messagePipe) CancelIoEx(client->messagePipe.get(), nullptr);
    // Operations in flight keep their own buffers until the system is done.
}

void CrashServer::listenForMessages(Client& client) {
    client.pipeConnected = false;
    IoOperation* operation = beginIo(IoKind::MessageConnect, client.id, client.messagePipe.get(), 0);
    if (operation == nullptr) return;
    client.pipeOperation = operation->id;
    issueConnect(operation);
}

void CrashServer::onMessageIo(Client& client, IoOperation& operation, DWORD error, DWORD bytes) {
    if (operation.kind == IoKind::MessageWrite) {
        if (client.writeOperation == operation.id) client.writeOperation = 0;
        if (error != 0) log_.problem("message-write-failed pid=%lu error=%lu", client.processId, error);
        sendNextServerMessage(client);
        return;
    }
    if (client.pipeOperation != operation.id) return;
    client.pipeOperation = 0;
    if (operation.kind == IoKind::MessageConnect) {
        if (error != 0) {
            log_.problem("message-pipe-failed pid=%lu error=%lu", client.processId, error);
            return;
        }
        ULONG connected = 0;
        if (!GetNamedPipeClientProcessId(client.messagePipe.get(), &connected) || connected != client.processId) {
            log_.problem("refused-message-pipe pid=%lu reason=opened by process %lu, not the registered client",
                         client.processId, connected);
            DisconnectNamedPipe(client.messagePipe.get());
            listenForMessages(client);
            return;
        }
        client.pipeConnected = true;
    } else {
        if (error == ERROR_MORE_DATA) {
            client.pipeDiscarding = true;
        } else if (error != 0) {
            // The client closed its end: its handler is gone.
            client.pipeConnected = false;
            forget(client.id, error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED
                                  ? "closed its message pipe"
                                  : "its message pipe failed");
            return;
        } else if (client.pipeDiscarding) {
            client.pipeDiscarding = false;
            log_.problem("refused-message pid=%lu reason=message longer than %lu bytes", client.processId,
                         static_cast<unsigned long>(client.wireSize));
            SetEvent(client.event(MessageAcknowledgedEventHandle));
        } else {
            onClientMessage(client, operation.buffer.data(), bytes);
            if (findClient(client.id) == nullptr) return;
        }
    }
    IoOperation* read = beginIo(IoKind::MessageRead, client.id, client.messagePipe.get(), LargeWireSize);
    if (read == nullptr) return;
    client.pipeOperation = read->id;
    issueRead(read);
}

void CrashServer::onClientMessage(Client& client, const uint8_t* bytes, DWORD size) {
    // Every message is acknowledged, a refused one too: the client waits
    // for that before it goes on.
    struct Acknowledge {
        HANDLE event;
        ~Acknowledge() { SetEvent(event); }
    } acknowledge{client.event(MessageAcknowledgedEventHandle)};
    if (size != client.wireSize) {
        log_.problem("refused-message pid=%lu reason=message of %lu bytes, not %lu", client.processId, size,
                     static_cast<unsigned long>(client.wireSize));
        return;
    }
    uint32_t type = 0;
    memcpy(&type, bytes, sizeof(type));
    const uint8_t* payload = bytes + PipeMessageHeaderSize;
    switch (type) {
    case HostDataMessage:
        log_.event("message pid=%lu type=1 payload=%s", client.processId,
                   hexText(payload, HostDataPayloadSize).c_str());
        break;
    case HostTextMessage:
    case HostSecondTextMessage: {
        wchar_t text[PipeTextCharacters];
        memcpy(text, payload, sizeof(text));
        log_.event("message pid=%lu type=%lu text=\"%s\"", client.processId, static_cast<unsigned long>(type),
                   logText(text, PipeTextCharacters).c_str());
        break;
    }
    case DumpRequestMessage: {
        memcpy(&client.lastRequest, payload, sizeof(client.lastRequest));
        client.hasLastRequest = true;
        log_.event(
            "message pid=%lu type=3 kind=%lu code=0x%08lx address=0x%llx time=\"%s\"", client.processId,
            static_cast<unsigned long>(client.lastRequest.kind), static_cast<unsigned long>(client.lastRequest.code),
            static_cast<unsigned long long>(client.lastRequest.address), logText(client.lastRequest.time, 64).c_str());
        break;
    }
    case HostSignalMessage6:
    case HostSignalMessage7:
        log_.event("message pid=%lu type=%lu", client.processId, static_cast<unsigned long>(type));
        break;
    case ApplicationInfoMessage:
        if (client.wireSize != LargeWireSize) {
            log_.problem("refused-message pid=%lu reason=type 8 below level 6", client.processId);
            break;
        }
        if (!client.information) client.information = std::make_unique<ZEFR_APPLICATION_INFORMATION>();
        memcpy(client.information.get(), payload, sizeof(ZEFR_APPLICATION_INFORMATION));
        log_.event("message pid=%lu type=8 application=\"%s\" version=\"%s\"", client.processId,
                   logText(client.information->text32, 260).c_str(),
                   logText(client.information->text552, 1024).c_str());
        break;
    default:
        log_.problem("refused-message pid=%lu reason=unknown type %lu", client.processId,
                     static_cast<unsigned long>(type));
        break;
    }
}

bool CrashServer::writeToClient(Client& client, uint32_t type, const void* payload, size_t payloadSize,
                                uint32_t wireSize) {
    if (!client.pipeConnected || client.writeOperation != 0) return false;
    IoOperation* write = beginIo(IoKind::MessageWrite, client.id, client.messagePipe.get(), wireSize);
    if (write == nullptr) return false;
    memcpy(write->buffer.data(), &type, sizeof(type));
    memcpy(write->buffer.data() + PipeMessageHeaderSize, payload, payloadSize);
    client.writeOperation = write->id;
    if (!issueWrite(write)) {
        client.writeOperation = 0;
        return false;
    }
    return true;
}

void CrashServer::sendNextServerMessage(Client& client) {
    if (client.outgoing.empty() || client.awaitingRead || client.job != 0 || client.dumpDeferred) return;
    if (!writeToClient(client, HostDataMessage, client.outgoing.front().data(), HostDataPayloadSize, LargeWireSize))
        return;
    std::string payload = hexText(client.outgoing.front().data(), HostDataPayloadSize);
    client.outgoing.pop_front();
    // The message is in the pipe (or on its way): announce it.
    SetEvent(client.event(ServerMessageEventHandle));
    client.awaitingRead = true;
    client.readDeadline = GetTickCount64() + MessageReadMilliseconds;
    log_.event("server-message pid=%lu type=1 payload=%s", client.processId, payload.c_str());
}

void CrashServer::onMessageRead(Client& client, bool timedOut) {
    if (!client.awaitingRead) return;
    client.awaitingRead = false;
    if (timedOut) {
        log_.problem("server-message-unread pid=%lu reason=not read within %llu ms, %zu queued messages dropped",
                     client.processId, static_cast<unsigned long long>(MessageReadMilliseconds),
                     client.outgoing.size());
        client.outgoing.clear();
    } else {
        log_.event("message-read pid=%lu", client.processId);
    }
    if (client.dumpDeferred) {
        client.dumpDeferred = false;
        takeDumpRequest(client);
        return;
    }
    sendNextServerMessage(client);
}

// ---- Dumps ----

void CrashServer::onDumpRequest(Client& client) {
    if (!client.active || client.job != 0 || client.dumpDeferred) return;
    if (ending_) {
        failDump(client, "the server is ending", ERROR_SHUTDOWN_IN_PROGRESS);
        return;
    }
    // A server message the client has not read yet would be taken for the
    // dump result: the dump waits until it is read.
    if (client.awaitingRead) {
        client.dumpDeferred = true;
        return;
    }
    takeDumpRequest(client);
}

void CrashServer::failDump(Client& client, const char* what, DWORD error) {
    SetEvent(client.event(DumpFailedEventHandle));
    log_.problem("dump-failed pid=%lu reason=%s error=%lu", client.processId, what, error);
}

void CrashServer::takeDumpRequest(Client& client) {
    auto job = std::make_unique<DumpJob>();
    job->id = nextId_++;
    job->clientId = client.id;
    job->processId = client.processId;
    job->takenAt = GetTickCount64();

    // The shared fields, each read at its exact size.
    uint32_t threadId = 0;
    uint64_t exceptionPointers = 0;
    ZEFR_ASSERTION_INFORMATION assertion = {};
    SIZE_T read = 0;
    HANDLE process = client.process.get();
    if (!ReadProcessMemory(process, reinterpret_cast<const void*>(static_cast<uintptr_t>(client.threadIdAddress)),
                           &threadId, sizeof(threadId), &read) ||
        read != sizeof(threadId) ||
        !ReadProcessMemory(process,
                           reinterpret_cast<const void*>(static_cast<uintptr_t>(client.exceptionPointersAddress)),
                           &exceptionPointers, sizeof(exceptionPointers), &read) ||
        read != sizeof(exceptionPointers) ||
        !ReadProcessMemory(process, reinterpret_cast<const void*>(static_cast<uintptr_t>(client.assertionAddress)),
                           &assertion, sizeof(assertion), &read) ||
        read != sizeof(assertion)) {
        DWORD error = GetLastError();
        failDump(client, "the shared fields cannot be read", error != 0 ? error : ERROR_PARTIAL_COPY);
        return;
    }
    static const ZEFR_ASSERTION_INFORMATION noAssertion = {};
    job->arguments.processId = client.processId;
    job->arguments.requestingThreadId = threadId;
    job->arguments.exceptionPointers = exceptionPointers;
    job->arguments.dumpType = client.dumpType;
    job->arguments.hasAssertion = memcmp(&assertion, &noAssertion, sizeof(assertion)) != 0;
    job->arguments.assertion = assertion;

    // From here on the client waits without running.
    job->suspended = SuspendedThreads::suspendProcess(client.processId);

    job->directory = client.dumpDirectory;
    DWORD error =
        createDumpDirectory(job->directory, client.sameUser ? nullptr : rootOf(job->directory, options_.dumpRoots));
    if (error != 0) {
        failDump(client, "the dump directory cannot be created", error);
        return;
    }
    job->dumpId = newDumpId();
    job->path = job->directory;
    if (job->path.back() != L'\\') job->path += L'\\';
    job->path += job->dumpId + L".dmp";
    job->file.reset(CreateFileW(job->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!job->file) {
        failDump(client, "the dump file cannot be created", GetLastError());
        return;
    }
    client.job = job->id;
    waitingJobs_.push_back(job->id);
    jobs_[job->id] = std::move(job);
    startWriters();
}

void CrashServer::startWriters() {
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
        if (Client* client = findClient(job->clientId)) {
            client->job = 0;
            failDump(*client, "no dump writer could be started", error);
        }
    }
}

bool CrashServer::startWriter(DumpJob& job) {
    Client* client = findClient(job.clientId);
    if (client == nullptr) return false;
    // The writer inherits exactly two handles: the client and the file.
    HANDLE process = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), client->process.get(), GetCurrentProcess(), &process, WriterProcessRights,
                         TRUE, 0))
        return false;
    UniqueHandle inheritedProcess(process);
    HANDLE file = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), job.file.get(), GetCurrentProcess(), &file, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return false;
    UniqueHandle inheritedFile(file);
    job.arguments.process = process;
    job.arguments.file = file;

    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<uint8_t> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) return false;
    struct AttributeListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeListOwner() { DeleteProcThreadAttributeList(list); }
    } attributeOwner{attributes};
    HANDLE inherited[2] = {process, file};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                   nullptr, nullptr))
        return false;

    std::wstring commandLine = L"\"" + programPath_ + L"\" " + writerArguments(job.arguments);
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION started = {};
    // Detached: a writer needs no console, and a console host started for
    // one could take the inherited file along and outlive the writer.
    if (!CreateProcessW(programPath_.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS, nullptr, nullptr, &startup.StartupInfo,
                        &started))
        return false;
    CloseHandle(started.hThread);
    job.writer.reset(started.hProcess);
    job.deadline = GetTickCount64() + WriterMilliseconds;
    if (!job.writerWait.start(queue_.get(), job.writer.get(), WaitWriterEnded, job.id, true)) {
        TerminateProcess(job.writer.get(), ERROR_CANCELLED);
        WaitForSingleObject(job.writer.get(), 5000);
        return false;
    }
    return true;
}

void CrashServer::onWriterEnded(uint64_t jobId) {
    auto found = jobs_.find(jobId);
    if (found == jobs_.end()) return;
    std::unique_ptr<DumpJob> job = std::move(found->second);
    jobs_.erase(found);
    --runningWriters_;
    job->writerWait.reset();
    DWORD result = ERROR_GEN_FAILURE;
    GetExitCodeProcess(job->writer.get(), &result);
    LARGE_INTEGER size = {};
    GetFileSizeEx(job->file.get(), &size);
    job->file.reset();
    const unsigned long long milliseconds = GetTickCount64() - job->takenAt;

    Client* client = findClient(job->clientId);
    if (client == nullptr) {
        log_.problem("dump-orphaned pid=%lu path=\"%s\" reason=the client ended meanwhile result=%lu", job->processId,
                     logText(job->path).c_str(), result);
        // A dump that was written is worth sending even without its client.
        if (uploader_ && result == 0)
            uploader_->queue(job->path, clientFormParts(static_cast<const ZEFR_APPLICATION_INFORMATION*>(nullptr),
                                                        nullptr, job->processId));
    } else {
        client->job = 0;
        if (result == 0) {
            DumpResultPayload payload = {};
            copyBoundedText(payload.dumpDirectory, job->directory.c_str(), job->directory.size());
            copyBoundedText(payload.dumpId, job->dumpId.c_str(), job->dumpId.size());
            // The result goes into the pipe before the client can look.
            bool sent = writeToClient(*client, DumpResultMessage, &payload, sizeof(payload), client->wireSize);
            SetEvent(client->event(DumpDoneEventHandle));
            ++client->dumpsWritten;
            log_.event(
                "dump pid=%lu path=\"%s\" size=%lld ms=%llu thread=%lu exception=%s assertion=%s result-message=%s",
                job->processId, logText(job->path).c_str(), static_cast<long long>(size.QuadPart), milliseconds,
                static_cast<unsigned long>(job->arguments.requestingThreadId),
                job->arguments.exceptionPointers != 0 ? "yes" : "no", job->arguments.hasAssertion ? "yes" : "no",
                sent ? "yes" : "no");
            if (uploader_) {
                const ZEFR_DUMP_REQUEST_INFORMATION* request = client->hasLastRequest ? &client->lastRequest : nullptr;
                uploader_->queue(job->path, client->information
                                                ? clientFormParts(client->information.get(), request, job->processId)
                                                : clientFormParts(&client->shortInformation, request, job->processId));
            }
        } else {
            failDump(*client, result == ERROR_TIMEOUT ? "the writer ran out of time" : "the writer failed", result);
        }
    }
    job->suspended.resumeAll();
    startWriters();
    if (client != nullptr) sendNextServerMessage(*client);
}

// ---- Commands and lifecycle ----

void CrashServer::onCommand(const std::string& line) {
    ServerCommand command = parseServerCommand(line);
    switch (command.kind) {
    case ServerCommand::Empty: return;
    case ServerCommand::List: listClients(); return;
    case ServerCommand::Quit: beginShutdown("quit"); return;
    case ServerCommand::Invalid: log_.answer(command.error + "\n"); return;
    case ServerCommand::Send: {
        size_t queued = 0;
        for (auto& entry : clients_) {
            Client& client = *entry.second;
            if (!client.active || client.processId != command.processId) continue;
            if (!client.pipeConnected || client.outgoing.size() >= MaximumQueuedServerMessages) continue;
            client.outgoing.push_back(command.payload);
            ++queued;
            sendNextServerMessage(client);
        }
        std::string text;
        appendFormat(text,
                     queued != 0 ? "sending to %lu\n" : "no registered client with process id %lu and a message pipe\n",
                     static_cast<unsigned long>(command.processId));
        log_.answer(text);
        return;
    }
    }
}

void CrashServer::listClients() {
    size_t count = 0;
    std::string text;
    for (auto& entry : clients_) {
        const Client& client = *entry.second;
        if (!client.active) continue;
        ++count;
        const wchar_t* application = client.information ? client.information->text32 : client.shortInformation.text32;
        appendFormat(text, "pid=%lu level=%ld application=\"%s\" dumps=%u dump-directory=\"%s\" last-request=",
                     client.processId, static_cast<long>(client.requestLevel), logText(application, 260).c_str(),
                     client.dumpsWritten, logText(client.dumpDirectory).c_str());
        if (client.hasLastRequest)
            appendFormat(text, "kind:%lu,code:0x%08lx\n", static_cast<unsigned long>(client.lastRequest.kind),
                         static_cast<unsigned long>(client.lastRequest.code));
        else
            text += "none\n";
    }
    appendFormat(text, "%zu registered\n", count);
    // One answer: it reaches standard output whole or not at all.
    log_.answer(text);
}

void CrashServer::beginShutdown(const char* why) {
    if (ending_) return;
    ending_ = true;
    log_.event("ending reason=%s dumps-in-progress=%zu", why, jobs_.size());
    for (auto& master : masters_)
        if (master->pipe) CancelIoEx(master->pipe.get(), nullptr);
}

void CrashServer::checkDeadlines() {
    const ULONGLONG now = GetTickCount64();
    for (auto& master : masters_) {
        if (master->deadline != 0 && now > master->deadline && master->operation != 0) {
            master->deadline = 0;
            auto found = operations_.find(master->operation);
            if (found != operations_.end()) CancelIoEx(master->pipe.get(), &found->second->overlapped);
        }
    }
    std::vector<uint64_t> unread;
    for (auto& entry : clients_)
        if (entry.second->awaitingRead && now > entry.second->readDeadline) unread.push_back(entry.first);
    for (uint64_t id : unread)
        if (Client* client = findClient(id)) onMessageRead(*client, true);
    for (auto& entry : jobs_) {
        DumpJob& job = *entry.second;
        if (job.writer && job.deadline != 0 && now > job.deadline) {
            job.deadline = 0;
            TerminateProcess(job.writer.get(), ERROR_TIMEOUT);
        }
    }
}

int CrashServer::start() {
    queue_.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!queue_) {
        log_.problem("start-failed reason=no completion port error=%lu", GetLastError());
        return ExitStartFailed;
    }
    wchar_t path[MAX_PATH * 2];
    DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof(path) / sizeof(path[0])));
    if (length == 0 || length >= sizeof(path) / sizeof(path[0])) {
        log_.problem("start-failed reason=own path unknown error=%lu", GetLastError());
        return ExitStartFailed;
    }
    programPath_.assign(path, length);
    // One writer per processor this process may run on.
    DWORD_PTR processMask = 0, systemMask = 0;
    maximumWriters_ = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask))
        for (; processMask != 0; processMask &= processMask - 1) ++maximumWriters_;
    if (maximumWriters_ == 0) {
        SYSTEM_INFO system = {};
        GetSystemInfo(&system);
        maximumWriters_ = system.dwNumberOfProcessors > 0 ? system.dwNumberOfProcessors : 1;
    }
    pipeSecurity_ = makePipeSecurity();

    std::vector<std::wstring> names;
    if (options_.listenSession) names.push_back(sessionMasterPipeName());
    if (options_.listenGlobal) names.push_back(GlobalMasterPipeName);
    for (const std::wstring& name : names) {
        for (DWORD instance = 0; instance < MasterInstancesPerName; ++instance) {
            int exitCode = ExitClean;
            if (!createMasterInstance(name, instance == 0, exitCode)) return exitCode;
        }
        log_.event("listening pipe=\"%s\" instances=%lu", logText(name).c_str(),
                   static_cast<unsigned long>(MasterInstancesPerName));
    }
    if (options_.upload.enabled()) {
        std::wstring error;
        uploader_ = options_.upload.makeUploader(
            [this](UploadLogKind kind, const std::string& line) {
                if (kind == UploadLogKind::Problem) {
                    log_.problem("%s", line.c_str());
                } else {
                    log_.event("%s", line.c_str());
                }
            },
            error);
        if (!uploader_) {
            log_.problem("start-failed reason=%s", logText(error).c_str());
            return ExitStartFailed;
        }
    }
    log_.event("ready pid=%lu level=%ld writers=%lu dump-roots=%zu", GetCurrentProcessId(),
               static_cast<long>(options_.level), static_cast<unsigned long>(maximumWriters_),
               options_.dumpRoots.size());
    return ExitClean;
}

int CrashServer::run() {
    for (;;) {
        if (ending_ && jobs_.empty()) break;
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        BOOL got = GetQueuedCompletionStatus(queue_.get(), &bytes, &key, &overlapped, QueueWaitMilliseconds);
        if (got) {
            const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(overlapped));
            switch (key) {
            case KeyObject: {
                const DWORD kind = bytes & 0xff;
                const bool timedOut = (bytes & 0x100) != 0;
                if (kind == WaitIoDone) {
                    onIoDone(id);
                } else if (kind == WaitWriterEnded) {
                    onWriterEnded(id);
                } else if (Client* client = findClient(id)) {
                    if (kind == WaitDumpRequest)
                        onDumpRequest(*client);
                    else if (kind == WaitMessageRead)
                        onMessageRead(*client, timedOut);
                    else if (kind == WaitClientEnded)
                        forget(id, "the process ended");
                }
                break;
            }
            case KeyCommand: {
                std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(overlapped));
                onCommand(*line);
                break;
            }
            case KeyEndOfInput: beginShutdown("end of input"); break;
            case KeyQuit: beginShutdown("interrupt"); break;
            default: break;
            }
        }
        checkDeadlines();
    }
    // Clients keep their server-ended handle: it is signalled when this
    // process is gone.
    std::vector<uint64_t> remaining;
    for (auto& entry : clients_) remaining.push_back(entry.first);
    for (uint64_t id : remaining) forget(id, nullptr);
    // Uploads in progress end within their time-outs; the queued ones wait on
    // disk for the next start.
    uploader_.reset();
    log_.event("ended clients=%zu", remaining.size());
    return ExitClean;
}

void CrashServer::postQuit() { PostQueuedCompletionStatus(queue_.get(), 0, KeyQuit, nullptr); }

void CrashServer::postEndOfInput() { PostQueuedCompletionStatus(queue_.get(), 0, KeyEndOfInput, nullptr); }

void CrashServer::postCommand(const std::string& line) {
    auto* copy = new std::string(line);
    if (!PostQueuedCompletionStatus(queue_.get(), 0, KeyCommand, reinterpret_cast<OVERLAPPED*>(copy))) delete copy;
}

}  // namespace ZEFR::server
