#include "server/MasterPipeRegistrar.h"

#include <cstdio>
#include <cstring>

#include "server/ClientTable.h"
#include "server/DumpPlacement.h"
#include "server/PipeSecurity.h"
#include "server/RegistrationRules.h"

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;

namespace {

constexpr ULONGLONG RegistrationStepMilliseconds = 5000;  // each read or write of a registration
constexpr DWORD PipeBufferSize = 65536;
constexpr DWORD ClientProcessRights =
    PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | SYNCHRONIZE;

}  // namespace

int MasterPipeRegistrar::listenOn(const std::wstring& name) {
    for (DWORD instance = 0; instance < InstancesPerName; ++instance) {
        int exitCode = ExitClean;
        if (!createInstance(name, instance == 0, exitCode)) return exitCode;
    }
    context_.log.event("listening pipe=\"%s\" instances=%lu", logText(name).c_str(),
                       static_cast<unsigned long>(InstancesPerName));
    return ExitClean;
}

bool MasterPipeRegistrar::createInstance(const std::wstring& name, bool first, int& exitCode) {
    SECURITY_ATTRIBUTES attributes = security_.attributes();
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    UniqueHandle pipe(CreateNamedPipeW(
        name.c_str(), openMode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        InstancesPerName, PipeBufferSize, PipeBufferSize, 0, &attributes));
    if (!pipe) {
        DWORD error = GetLastError();
        if (first && (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)) {
            context_.log.problem("refused-start reason=another process already owns %s error=%lu",
                                 logText(name).c_str(), error);
            exitCode = ExitPipeOwned;
        } else {
            context_.log.problem("start-failed reason=cannot create %s error=%lu", logText(name).c_str(), error);
            exitCode = ExitStartFailed;
        }
        return false;
    }
    auto instance = std::make_unique<MasterInstance>();
    instance->id = nextId_++;
    instance->name = name;
    instance->pipe = std::move(pipe);
    instances_.push_back(std::move(instance));
    listen(*instances_.back());
    return true;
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

void MasterPipeRegistrar::recycle(MasterInstance& instance) {
    if (instance.clientId != 0) clients_.forget(instance.clientId, nullptr);
    DisconnectNamedPipe(instance.pipe.get());
    if (context_.ending) {
        instance.pipe.reset();
        return;
    }
    listen(instance);
}

bool MasterPipeRegistrar::beginStep(MasterInstance& instance, IoKind kind, MasterInstance::State state,
                                    size_t bufferSize, const void* bytes) {
    IoOperation* operation = operations_.begin(kind, instance.id, instance.pipe.get(), bufferSize);
    if (operation == nullptr) return false;
    if (bytes != nullptr) memcpy(operation->buffer.data(), bytes, bufferSize);
    instance.state = state;
    instance.operation = operation->id;
    instance.deadline = GetTickCount64() + RegistrationStepMilliseconds;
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
    ULONG clientProcess = 0;
    GetNamedPipeClientProcessId(instance.pipe.get(), &clientProcess);
    instance.pipeClientId = clientProcess;
    if (!beginStep(instance, IoKind::MasterRead, MasterInstance::State::ReadingRequest, RegistrationMessageSize,
                   nullptr))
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
                   RegistrationMessageSize, nullptr))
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

    ClientConnection* registering = clients_.add(request.processId);
    if (registering == nullptr) {
        context_.log.problem("refused pid=%lu reason=too many registered clients", pipeClient);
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
    registering->process.reset(OpenProcess(ClientProcessRights, FALSE, request.processId));
    instance.clientId = registering->id();

    std::string reason = refuseReasonForClient(*registering, check);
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
    if (!beginStep(instance, IoKind::MasterReply, MasterInstance::State::Replying, sizeof(reply), &reply))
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
// client's process, the rule on its dump directory, the events and the
// message pipe. An empty text means all is ready.
std::string MasterPipeRegistrar::refuseReasonForClient(ClientConnection& client, const RequestCheck& check) {
    if (!client.process) {
        char text[100];
        snprintf(text, sizeof(text), "the process cannot be opened error=%lu", GetLastError());
        return text;
    }
    client.registration.sameUser = isSameUser(client.process.get());
    if (!client.registration.sameUser && !isUnderRoot(check.dumpDirectory, context_.options.dumpRoots))
        return describe(DirectoryProblem::OutsideRoots);
    // Tried now, so that a client whose dumps could never be written falls
    // back to writing them itself instead of believing it is protected.
    const std::wstring* root =
        client.registration.sameUser ? nullptr : rootOf(check.dumpDirectory, context_.options.dumpRoots);
    if (DWORD error = tryDumpDirectory(check.dumpDirectory, root)) {
        char text[160];
        snprintf(text, sizeof(text), "%s error=%lu",
                 error == ERROR_DIRECTORY          ? "dump directory lies below a file"
                 : error == ERROR_CANT_ACCESS_FILE ? "dump directory goes through a link below its dump root"
                                                   : "no file can be created in the dump directory",
                 error);
        return text;
    }
    client.registration.dumpDirectory = check.dumpDirectory;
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
