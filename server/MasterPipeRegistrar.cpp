#include "server/MasterPipeRegistrar.h"

#include <cstdio>
#include <cstring>

#include "server/ClientTable.h"
#include "server/PipeSecurity.h"
#include "server/RegistrationPlacement.h"
#include "server/RegistrationRules.h"

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;

namespace {

constexpr ULONGLONG RegistrationStepMilliseconds = 5000;  // each later read or write of a registration
// A connection that has not sent its request by then is closed: it holds an
// instance that a host needs, and it has nothing registered to lose.
constexpr ULONGLONG RequestMilliseconds = 1000;
constexpr DWORD PipeBufferSize = 65536;
constexpr DWORD ClientProcessRights =
    PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | SYNCHRONIZE;

}  // namespace

std::wstring MasterPipeRegistrar::serverObjectName(const std::wstring& pipeName) {
    std::wstring own = pipeName;
    const std::wstring prefix = L"\\\\.\\pipe\\";
    if (own.compare(0, prefix.size(), prefix) == 0) own.erase(0, prefix.size());
    for (wchar_t& c : own)
        if (c == L'\\') c = L'-';
    return L"Global\\zefr-crash-server-" + own;
}

std::string MasterPipeRegistrar::ownedElsewhere(const std::wstring& name) {
    char text[200];
    // A second server of this kind: the first holds the object.
    UniqueHandle object(CreateMutexW(nullptr, FALSE, serverObjectName(name).c_str()));
    const DWORD objectError = GetLastError();
    if (!object || objectError == ERROR_ALREADY_EXISTS) {
        snprintf(text, sizeof(text), "its server object exists error=%lu", objectError);
        return text;
    }
    // Any other process that made the name: it answers, or all its
    // instances are busy. Opened anonymously, so that it learns nothing of
    // this process's user.
    UniqueHandle probe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
    const DWORD probeError = probe ? 0 : GetLastError();
    if (probe || probeError != ERROR_FILE_NOT_FOUND) {
        snprintf(text, sizeof(text), "a process answers on it error=%lu", probeError);
        return text;
    }
    serverObjects_.push_back(std::move(object));
    return std::string();
}

int MasterPipeRegistrar::listenOn(const std::wstring& name) {
    const std::string owner = ownedElsewhere(name);
    if (!owner.empty()) {
        context_.log.problem("refused-start reason=another process already owns %s (%s)", logText(name).c_str(),
                             owner.c_str());
        return ExitPipeOwned;
    }
    for (DWORD instance = 0; instance < IdleInstancesPerName; ++instance) {
        const bool first = instance == 0;
        if (DWORD error = createInstance(name, first)) {
            if (first && (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)) {
                context_.log.problem("refused-start reason=another process already owns %s error=%lu",
                                     logText(name).c_str(), error);
                return ExitPipeOwned;
            }
            context_.log.problem("start-failed reason=cannot create %s error=%lu", logText(name).c_str(), error);
            return ExitStartFailed;
        }
    }
    context_.log.event("listening pipe=\"%s\" instances=%lu up-to=%lu", logText(name).c_str(),
                       static_cast<unsigned long>(IdleInstancesPerName),
                       static_cast<unsigned long>(MaximumInstancesPerName));
    return ExitClean;
}

void MasterPipeRegistrar::countInstances(const std::wstring& name, size_t& all, size_t& listening) const {
    all = 0;
    listening = 0;
    for (const auto& instance : instances_) {
        if (instance->name != name || !instance->pipe) continue;
        ++all;
        if (instance->state == MasterInstance::State::Listening && instance->operation != 0) ++listening;
    }
}

void MasterPipeRegistrar::growIfNeeded(const std::wstring& name) {
    if (context_.ending) return;
    size_t all = 0, listening = 0;
    countInstances(name, all, listening);
    if (listening * 4 >= all || all >= MaximumInstancesPerName) return;
    size_t added = 0;
    for (; added < all && all + added < MaximumInstancesPerName; ++added) {
        if (DWORD error = createInstance(name, false)) {
            context_.log.problem("master-grow-failed pipe=%s instances=%zu error=%lu", logText(name).c_str(),
                                 all + added, error);
            return;
        }
    }
    if (all + added >= MaximumInstancesPerName)
        context_.log.problem("master-busy pipe=%s instances=%zu reason=the instance limit is reached",
                             logText(name).c_str(), all + added);
}

void MasterPipeRegistrar::close(MasterInstance& instance) {
    const uint64_t id = instance.id;
    for (auto it = instances_.begin(); it != instances_.end(); ++it) {
        if ((*it)->id == id) {
            instances_.erase(it);
            return;
        }
    }
}

DWORD MasterPipeRegistrar::createInstance(const std::wstring& name, bool first) {
    SECURITY_ATTRIBUTES attributes = security_.attributes();
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    UniqueHandle pipe(CreateNamedPipeW(
        name.c_str(), openMode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        MaximumInstancesPerName, PipeBufferSize, PipeBufferSize, 0, &attributes));
    if (!pipe) return GetLastError();
    auto instance = std::make_unique<MasterInstance>();
    instance->id = nextId_++;
    instance->name = name;
    instance->pipe = std::move(pipe);
    instances_.push_back(std::move(instance));
    listen(*instances_.back());
    return 0;
}

void MasterPipeRegistrar::listen(MasterInstance& instance) {
    instance.state = MasterInstance::State::Listening;
    instance.deadline = 0;
    instance.clientId = 0;
    instance.pipeClientId = 0;
    IoOperation* operation = operations_.begin(IoKind::MasterConnect, instance.id, instance.pipe.get(), 0);
    if (operation == nullptr) {
        context_.log.problem("master-failed pipe=%s reason=no resources for a connection",
                             logText(instance.name).c_str());
        return;
    }
    instance.operation = operation->id;
    OverlappedOperations::issueConnect(*operation);
}

// The instance's connection is over: it listens again, or goes when enough
// other instances of its name listen already.
void MasterPipeRegistrar::recycle(MasterInstance& instance) {
    if (instance.clientId != 0) clients_.forget(instance.clientId, nullptr);
    DisconnectNamedPipe(instance.pipe.get());
    if (context_.ending) {
        instance.pipe.reset();
        return;
    }
    size_t all = 0, listening = 0;
    countInstances(instance.name, all, listening);
    if (all > IdleInstancesPerName && listening >= IdleInstancesPerName) {
        close(instance);
        return;
    }
    listen(instance);
}

bool MasterPipeRegistrar::beginStep(MasterInstance& instance, IoKind kind, MasterInstance::State state,
                                    size_t bufferSize, const void* bytes, ULONGLONG bound) {
    IoOperation* operation = operations_.begin(kind, instance.id, instance.pipe.get(), bufferSize);
    if (operation == nullptr) return false;
    if (bytes != nullptr) memcpy(operation->buffer.data(), bytes, bufferSize);
    instance.state = state;
    instance.operation = operation->id;
    instance.deadline = GetTickCount64() + bound;
    if (bytes != nullptr)
        OverlappedOperations::issueWrite(*operation);
    else
        OverlappedOperations::issueRead(*operation);
    return true;
}

void MasterPipeRegistrar::onIo(IoOperation& operation, DWORD error, DWORD bytes) {
    MasterInstance* instance = nullptr;
    for (auto& candidate : instances_)
        if (candidate->id == operation.owner && candidate->operation == operation.id) instance = candidate.get();
    if (instance == nullptr) return;
    instance->operation = 0;
    if (context_.ending) {
        recycle(*instance);
        return;
    }
    switch (operation.kind) {
    case IoKind::MasterConnect: onConnected(*instance, error); return;
    case IoKind::MasterRead: onRegistrationRequest(*instance, operation.buffer.data(), bytes, error); return;
    case IoKind::MasterReply: onReplyWritten(*instance, error); return;
    case IoKind::MasterAcknowledgement: onAcknowledgement(*instance, operation.buffer.data(), bytes, error); return;
    default: return;
    }
}

void MasterPipeRegistrar::onConnected(MasterInstance& instance, DWORD error) {
    if (error != 0) {
        recycle(instance);
        return;
    }
    instance.state = MasterInstance::State::ReadingRequest;
    growIfNeeded(instance.name);
    ULONG clientProcess = 0;
    GetNamedPipeClientProcessId(instance.pipe.get(), &clientProcess);
    instance.pipeClientId = clientProcess;
    if (!beginStep(instance, IoKind::MasterRead, MasterInstance::State::ReadingRequest, RegistrationMessageSize,
                   nullptr, RequestMilliseconds))
        recycle(instance);
}

void MasterPipeRegistrar::onReplyWritten(MasterInstance& instance, DWORD error) {
    if (error != 0) {
        context_.log.problem("refused pid=%lu reason=the registration reply could not be written error=%lu",
                             instance.pipeClientId, error);
        recycle(instance);
        return;
    }
    if (!beginStep(instance, IoKind::MasterAcknowledgement, MasterInstance::State::ReadingAcknowledgement,
                   RegistrationMessageSize, nullptr, RegistrationStepMilliseconds))
        recycle(instance);
}

void MasterPipeRegistrar::onAcknowledgement(MasterInstance& instance, const uint8_t* bytes, DWORD size, DWORD error) {
    ClientConnection* client = clients_.find(instance.clientId);
    if (client == nullptr) {
        recycle(instance);
        return;
    }
    if (error != 0 || !isRegistrationAcknowledgement(bytes, size)) {
        context_.log.problem("refused pid=%lu reason=%s", client->processId(),
                             error == ERROR_OPERATION_ABORTED
                                 ? "no acknowledgement in time"
                                 : "the acknowledgement is not a registration acknowledgement");
        recycle(instance);
        return;
    }
    RegistrationMessage acknowledgement;
    memcpy(&acknowledgement, bytes, sizeof(acknowledgement));
    client->registration.acknowledgedLevel = acknowledgement.protocolLevel;
    instance.clientId = 0;  // the client now lives on its own
    clients_.activate(*client);
    recycle(instance);
}

void MasterPipeRegistrar::onRegistrationRequest(MasterInstance& instance, const uint8_t* bytes, DWORD size,
                                                DWORD error) {
    const DWORD pipeClient = instance.pipeClientId;
    if (error == ERROR_MORE_DATA) {
        context_.log.problem("refused pid=%lu reason=request longer than %lu bytes", pipeClient,
                             static_cast<unsigned long>(RegistrationMessageSize));
        recycle(instance);
        return;
    }
    if (error != 0) {
        context_.log.problem("refused pid=%lu reason=%s error=%lu", pipeClient,
                             error == ERROR_OPERATION_ABORTED ? "no request in time" : "the request could not be read",
                             error);
        recycle(instance);
        return;
    }
    RequestCheck check = checkRegistrationRequest(bytes, size, pipeClient);
    if (!check.accepted) {
        context_.log.problem("refused pid=%lu reason=%s", pipeClient, check.reason.c_str());
        recycle(instance);
        return;
    }
    RegistrationMessage request;
    memcpy(&request, bytes, sizeof(request));

    // The process first: its user decides whether the table has room for it.
    UniqueHandle process(OpenProcess(ClientProcessRights, FALSE, request.processId));
    if (!process) {
        const DWORD error = GetLastError();
        context_.log.problem("refused pid=%lu reason=the process cannot be opened error=%lu", pipeClient, error);
        recycle(instance);
        return;
    }
    std::string full;
    ClientConnection* registering = clients_.add(request.processId, tokenUserText(process.get()), full);
    if (registering == nullptr) {
        context_.log.problem("refused pid=%lu reason=%s", pipeClient, full.c_str());
        recycle(instance);
        return;
    }
    ClientRegistration& registration = registering->registration;
    registration.requestLevel = request.protocolLevel;
    registration.wireSize = context_.options.level < LargeMessagesLevel ? SmallWireSize : LargeWireSize;
    registration.messagePipeName = check.messagePipeName;
    registration.dumpType = request.dumpType;
    registration.threadIdAddress = request.threadIdAddress;
    registration.exceptionPointersAddress = request.exceptionPointersAddress;
    registration.assertionAddress = request.assertionInformationAddress;
    registration.shortInformation = request.applicationInformation;
    registering->leaveRunningDuringDumps(request.threadLeftRunning);
    registering->process = std::move(process);
    instance.clientId = registering->id();

    std::string reason = refuseReasonForClient(instance.pipe.get(), *registering, check);
    if (!reason.empty()) {
        context_.log.problem("refused pid=%lu reason=%s", pipeClient, reason.c_str());
        recycle(instance);
        return;
    }

    RegistrationMessage reply = {};
    reply.tag = RegistrationReplyTag;
    reply.protocolLevel = context_.options.level;
    reply.processId = GetCurrentProcessId();
    DWORD failure = 0;
    if (!giveHandles(*registering, reply, failure)) {
        context_.log.problem("refused pid=%lu reason=handles could not be given to the client error=%lu", pipeClient,
                             failure);
        recycle(instance);
        return;
    }
    if (!beginStep(instance, IoKind::MasterReply, MasterInstance::State::Replying, sizeof(reply), &reply,
                   RegistrationStepMilliseconds))
        recycle(instance);
}

bool MasterPipeRegistrar::giveHandles(ClientConnection& client, RegistrationMessage& reply, DWORD& failure) {
    for (size_t role = 0; role < RegistrationHandleCount; ++role) {
        HANDLE source =
            role == ServerEndedHandle ? GetCurrentProcess() : client.event(static_cast<RegistrationHandle>(role));
        DWORD rights = role == ServerEndedHandle ? SYNCHRONIZE : (EVENT_MODIFY_STATE | SYNCHRONIZE);
        HANDLE remote = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), source, client.process.get(), &remote, rights, FALSE, 0) ||
            remote == nullptr) {
            failure = GetLastError();
            for (size_t done = 0; done < role; ++done)
                DuplicateHandle(client.process.get(), reinterpret_cast<HANDLE>(reply.handles[done]), nullptr, nullptr,
                                0, FALSE, DUPLICATE_CLOSE_SOURCE);
            return false;
        }
        reply.handles[role] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(remote));
    }
    return true;
}

// Everything a registration needs besides the request's own checks: the
// rule on the client's dump directory, the events and the message pipe. An
// empty text means all is ready.
std::string MasterPipeRegistrar::refuseReasonForClient(HANDLE pipe, ClientConnection& client,
                                                       const RequestCheck& check) {
    std::string refusal = placeRegistration(pipe, client, check, context_);
    if (!refusal.empty()) return refusal;
    return client.createEventsAndMessagePipe(security_);
}

void MasterPipeRegistrar::checkDeadlines(ULONGLONG now) {
    for (auto& instance : instances_) {
        if (instance->deadline != 0 && now > instance->deadline && instance->operation != 0) {
            instance->deadline = 0;
            if (IoOperation* operation = operations_.find(instance->operation))
                CancelIoEx(instance->pipe.get(), &operation->overlapped);
        }
    }
}

void MasterPipeRegistrar::cancelAll() {
    for (auto& instance : instances_)
        if (instance->pipe) CancelIoEx(instance->pipe.get(), nullptr);
}

}  // namespace ZEFR::server
