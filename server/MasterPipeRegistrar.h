// The master pipes and the registrations that come through them: one
// ListeningPipe per master pipe name, and what a registration does with a
// caller there: read the request, check it, make the client's events and
// message pipe, reply, read the acknowledgement, each step with its bound.
// An accepted client goes to the ClientTable; the instance then listens
// again.
//
// A name starts with IdleInstancesPerName listening instances and doubles
// them in a burst, up to MaximumInstancesPerName (see ListeningPipe.h).
// Refusals are logged through a RefusalLog, so a client refused in a loop
// leaves a bounded log.
//
// Threads: the server's main thread only. Its pipe I/O completes through
// OverlappedOperations, whose notifications carry the instance's id.
//
// Destroyed with I/O in flight: cancelAll() cancels it first; the operations
// keep their buffers until the system is done with them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/PipeProtocol.h"
#include "server/ListeningPipe.h"
#include "server/OverlappedOperations.h"
#include "server/RefusalLog.h"
#include "server/ServerContext.h"

namespace ZEFR::server {

class ClientConnection;
class ClientTable;
class PipeSecurity;
struct RequestCheck;

class MasterPipeRegistrar : private ListeningPipePolicy {
public:
    static constexpr DWORD IdleInstancesPerName = 16;
    // Also the pipes' instance limit: what one name may cost the server.
    static constexpr DWORD MaximumInstancesPerName = 128;

    MasterPipeRegistrar(ServerContext& context, OverlappedOperations& operations, ClientTable& clients,
                        const PipeSecurity& security);
    MasterPipeRegistrar(const MasterPipeRegistrar&) = delete;
    MasterPipeRegistrar& operator=(const MasterPipeRegistrar&) = delete;

    // Creates the instances of one master pipe name and listens on them.
    // Returns ExitClean, or the exit code when the name is owned already or
    // an instance cannot be made.
    int listenOn(const std::wstring& name);

    // The named object that a server holds for a master pipe name while it
    // serves it.
    static std::wstring serverObjectName(const std::wstring& pipeName) {
        return ListeningPipe::serverObjectName(pipeName);
    }

    // The queue's notification for a master pipe operation.
    void onIo(IoOperation& operation, DWORD error, DWORD bytes);
    // Registration steps that ran out of time are cancelled; refusal counts
    // whose interval is over are written.
    void checkDeadlines(ULONGLONG now);
    // No new connections: the pending ones are cancelled and each instance is
    // closed as its operation ends.
    void cancelAll();
    // The refusals still only counted are written (the server ends).
    void writeRefusalCounts(ULONGLONG now) { refusals_.flush(now); }

private:
    ListeningPipePolicy& policy() { return *this; }
    void onConnected(ListeningPipe& pipe, PipeInstance& instance) override;
    void onRead(ListeningPipe& pipe, PipeInstance& instance, const uint8_t* bytes, DWORD size, DWORD error) override;
    void onWritten(ListeningPipe& pipe, PipeInstance& instance, DWORD error) override;
    void onHoldExpired(ListeningPipe&, PipeInstance&) override {}
    void onCallerEnded(ListeningPipe& pipe, PipeInstance& instance) override;

    void onRegistrationRequest(ListeningPipe& pipe, PipeInstance& instance, const uint8_t* bytes, DWORD size,
                               DWORD error);
    void onAcknowledgement(ListeningPipe& pipe, PipeInstance& instance, const uint8_t* bytes, DWORD size, DWORD error);
    std::string refuseReasonForClient(HANDLE pipe, ClientConnection& client, const RequestCheck& check);
    // The eight handles of the reply, made valid inside the client.
    bool giveHandles(ClientConnection& client, RegistrationMessage& reply, DWORD& failure);
    // One refusal line of the caller, through the refusal log.
    void refuse(DWORD processId, const char* format, ...);

    ServerContext& context_;
    OverlappedOperations& operations_;
    ClientTable& clients_;
    const PipeSecurity& security_;
    std::vector<std::unique_ptr<ListeningPipe>> pipes_;  // one per name served
    RefusalLog refusals_;
};

}  // namespace ZEFR::server
