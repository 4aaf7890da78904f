#include "server/MasterPipeRegistrar.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "server/ClientTable.h"
#include "server/PipeSecurity.h"
#include "server/RegistrationPlacement.h"
#include "server/RegistrationRules.h"

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;

namespace {

constexpr DWORD RegistrationStepMilliseconds = 5000;  // each later read or write of a registration
// A connection that has not sent its request by then is closed: it holds an
// instance that a host needs, and it has nothing registered to lose.
constexpr DWORD RequestMilliseconds = 1000;
// The process handle opened with these rights moves into the client's connection, so later uses of
// it are bound by them too. giveHandles depends on PROCESS_DUP_HANDLE, both to place handles in
// the client and to close them there again.
constexpr DWORD ClientProcessRights =
    PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | SYNCHRONIZE;

}  // namespace

MasterPipeRegistrar::MasterPipeRegistrar(ServerContext& context, OverlappedOperations& operations, ClientTable& clients,
                                         const PipeSecurity& security)
    : context_(context),
      operations_(operations),
      clients_(clients),
      security_(security),
      refusals_("refused", [&context](const std::string& line) { context.log.problem("%s", line.c_str()); }) {}

int MasterPipeRegistrar::listenOn(const std::wstring& name) {
    const ListeningPipeShape shape = {"master", IdleInstancesPerName, MaximumInstancesPerName, PipeUsers::AnyLocalUser,
                                      MasterPipeIo};
    pipes_.push_back(std::make_unique<ListeningPipe>(context_, operations_, security_, name, shape, policy()));
    const int started = pipes_.back()->start();
    if (started != ExitClean) return started;
    context_.log.event("listening pipe=\"%s\" instances=%lu up-to=%lu", logText(name).c_str(),
                       static_cast<unsigned long>(IdleInstancesPerName),
                       static_cast<unsigned long>(MaximumInstancesPerName));
    return ExitClean;
}

void MasterPipeRegistrar::refuse(DWORD processId, const char* format, ...) {
    char reason[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(reason, sizeof(reason), format, arguments);
    va_end(arguments);
    if (length < 0) reason[0] = '\0';
    refusals_.refused(processId, reason, GetTickCount64());
}

void MasterPipeRegistrar::onIo(IoOperation& operation, DWORD error, DWORD bytes) {
    for (auto& pipe : pipes_)
        if (pipe->onIo(operation, error, bytes)) return;
}

void MasterPipeRegistrar::onConnected(ListeningPipe& pipe, PipeInstance& instance) {
    pipe.read(instance, RegistrationMessageSize, RequestMilliseconds);
}

// The caller's first message is its request; once a client is being
// registered for it, the next is the acknowledgement.
void MasterPipeRegistrar::onRead(ListeningPipe& pipe, PipeInstance& instance, const uint8_t* bytes, DWORD size,
                                 DWORD error) {
    if (instance.ownerValue == 0)
        onRegistrationRequest(pipe, instance, bytes, size, error);
    else
        onAcknowledgement(pipe, instance, bytes, size, error);
}

void MasterPipeRegistrar::onWritten(ListeningPipe& pipe, PipeInstance& instance, DWORD error) {
    if (error != 0) {
        refuse(instance.clientProcessId(), "the registration reply could not be written error=%lu", error);
        return;
    }
    pipe.read(instance, RegistrationMessageSize, RegistrationStepMilliseconds);
}

void MasterPipeRegistrar::onCallerEnded(ListeningPipe&, PipeInstance& instance) {
    if (instance.ownerValue != 0) clients_.forget(instance.ownerValue, nullptr);
}

void MasterPipeRegistrar::onAcknowledgement(ListeningPipe&, PipeInstance& instance, const uint8_t* bytes, DWORD size,
                                            DWORD error) {
    ClientConnection* client = clients_.find(instance.ownerValue);
    if (client == nullptr) return;
    if (error != 0 || !isRegistrationAcknowledgement(bytes, size)) {
        refuse(client->processId(), "%s",
               error == ERROR_OPERATION_ABORTED ? "no acknowledgement in time"
                                                : "the acknowledgement is not a registration acknowledgement");
        return;
    }
    RegistrationMessage acknowledgement;
    memcpy(&acknowledgement, bytes, sizeof(acknowledgement));
    client->registration.acknowledgedLevel = acknowledgement.protocolLevel;
    instance.ownerValue = 0;  // the client now lives on its own
    clients_.activate(*client);
}

void MasterPipeRegistrar::onRegistrationRequest(ListeningPipe& pipe, PipeInstance& instance, const uint8_t* bytes,
                                                DWORD size, DWORD error) {
    const DWORD pipeClient = instance.clientProcessId();
    if (error == ERROR_MORE_DATA) {
        refuse(pipeClient, "request longer than %lu bytes", static_cast<unsigned long>(RegistrationMessageSize));
        return;
    }
    if (error != 0) {
        refuse(pipeClient, "%s error=%lu",
               error == ERROR_OPERATION_ABORTED ? "no request in time" : "the request could not be read", error);
        return;
    }
    RequestCheck check = checkRegistrationRequest(bytes, size, pipeClient);
    if (!check.accepted) {
        refuse(pipeClient, "%s", check.reason.c_str());
        return;
    }
    RegistrationMessage request;
    memcpy(&request, bytes, sizeof(request));

    // The process first: its user decides whether the table has room for it.
    UniqueHandle process(OpenProcess(ClientProcessRights, FALSE, request.processId));
    if (!process) {
        const DWORD error = GetLastError();
        refuse(pipeClient, "the process cannot be opened error=%lu", error);
        return;
    }
    std::string full;
    ClientConnection* registering = clients_.add(request.processId, tokenUserText(process.get()), full);
    if (registering == nullptr) {
        refuse(pipeClient, "%s", full.c_str());
        return;
    }
    ClientRegistration& registration = registering->registration;
    registration.requestLevel = request.protocolLevel;
    registration.serverLevel = context_.options.level;
    registration.wireSize = context_.options.level < LargeMessagesLevel ? SmallWireSize : LargeWireSize;
    registration.messagePipeName = check.messagePipeName;
    registration.dumpType = request.dumpType;
    registration.threadIdAddress = request.threadIdAddress;
    registration.exceptionPointersAddress = request.exceptionPointersAddress;
    registration.assertionAddress = request.assertionInformationAddress;
    registration.shortInformation = request.applicationInformation;
    registering->leaveRunningDuringDumps(request.threadLeftRunning);
    registering->process = std::move(process);
    instance.ownerValue = registering->id();

    std::string reason = refuseReasonForClient(instance.pipe(), *registering, check);
    if (!reason.empty()) {
        refuse(pipeClient, "%s", reason.c_str());
        return;
    }

    RegistrationMessage reply = {};
    reply.tag = RegistrationReplyTag;
    reply.protocolLevel = context_.options.level;
    reply.processId = GetCurrentProcessId();
    // Where its dumps go when they are not where it asked (a folder of its
    // user below a dump root): the client then reports that folder.
    reply.dumpPlacement = registering->registration.place.replyWord();
    DWORD failure = 0;
    if (!giveHandles(*registering, reply, failure)) {
        refuse(pipeClient, "handles could not be given to the client error=%lu", failure);
        return;
    }
    pipe.write(instance, &reply, sizeof(reply), RegistrationStepMilliseconds);
}

// Duplicates one handle per role into the client and writes their values into the reply. On
// failure it closes those already given, sets failure and returns false.
bool MasterPipeRegistrar::giveHandles(ClientConnection& client, RegistrationMessage& reply, DWORD& failure) {
    for (size_t role = 0; role < RegistrationHandleCount; ++role) {
        // For this role the client gets a handle to the server process itself, which becomes
        // signalled when the server ends, however it ends.
        HANDLE source =
            role == ServerEndedHandle ? GetCurrentProcess() : client.event(static_cast<RegistrationHandle>(role));
        // The client may wait for the server's end but do nothing else to the process; the events
        // it may also set and reset.
        DWORD rights = role == ServerEndedHandle ? SYNCHRONIZE : (EVENT_MODIFY_STATE | SYNCHRONIZE);
        HANDLE remote = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), source, client.process.get(), &remote, rights, FALSE, 0) ||
            remote == nullptr) {
            // Saved before the clean-up, whose own calls can overwrite the last error.
            failure = GetLastError();
            // A failure at role 2 closes the handles of roles 0 and 1. They live in the client's
            // handle table, hence the client as source process and DUPLICATE_CLOSE_SOURCE.
            for (size_t done = 0; done < role; ++done)
                DuplicateHandle(client.process.get(), reinterpret_cast<HANDLE>(reply.handles[done]), nullptr, nullptr,
                                0, FALSE, DUPLICATE_CLOSE_SOURCE);
            return false;
        }
        // The value means something only inside the client. It is widened to 64 bits, so its size
        // in the message does not depend on the server's pointer size.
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
    for (auto& pipe : pipes_) pipe->checkDeadlines(now);
    refusals_.tick(now);
}

void MasterPipeRegistrar::cancelAll() {
    for (auto& pipe : pipes_) pipe->cancelAll();
}

}  // namespace ZEFR::server
