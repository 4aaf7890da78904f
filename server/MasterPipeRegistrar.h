// The master pipes and the registrations that come through them: owns the
// listening instances of each master pipe name and runs, per instance, the
// registration state machine (listen, read the request, check it, make the
// client's events and message pipe, reply, read the acknowledgement), each
// step with a deadline. An accepted client goes to the ClientTable; the
// instance then listens again.
//
// A name starts with IdleInstancesPerName listening instances. When fewer
// than a quarter of a name's instances still listen, their number is doubled (up to
// MaximumInstancesPerName), so that a burst of hosts finds an instance
// instead of a busy pipe; an instance that finishes while enough others
// listen is closed, so the name shrinks back once the burst is over.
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
#include "server/OverlappedOperations.h"
#include "server/ServerContext.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class ClientConnection;
class ClientTable;
class PipeSecurity;
struct RequestCheck;

class MasterPipeRegistrar {
public:
    static constexpr DWORD IdleInstancesPerName = 16;
    // Also the pipes' instance limit: what one name may cost the server.
    static constexpr DWORD MaximumInstancesPerName = 128;

    MasterPipeRegistrar(ServerContext& context, OverlappedOperations& operations, ClientTable& clients,
                        const PipeSecurity& security)
        : context_(context), operations_(operations), clients_(clients), security_(security) {}
    MasterPipeRegistrar(const MasterPipeRegistrar&) = delete;
    MasterPipeRegistrar& operator=(const MasterPipeRegistrar&) = delete;

    // Creates the instances of one master pipe name and listens on them.
    // Returns ExitClean, or the exit code when the name is owned already or
    // an instance cannot be made. Another owner is told without relying on
    // FILE_FLAG_FIRST_PIPE_INSTANCE (not every system enforces it): the
    // name's server object must be new, and nobody may answer on the name.
    int listenOn(const std::wstring& name);

    // The named object that a server holds for a master pipe name while it
    // serves it; the pipe name with its backslashes made dashes.
    static std::wstring serverObjectName(const std::wstring& pipeName);

    // The queue's notification for a master pipe operation.
    void onIo(IoOperation& operation, DWORD error, DWORD bytes);
    // Registration steps that ran out of time are cancelled.
    void checkDeadlines(ULONGLONG now);
    // No new connections: the pending ones are cancelled and each instance is
    // closed as its operation ends.
    void cancelAll();

private:
    struct MasterInstance {
        enum class State { Listening, ReadingRequest, Replying, ReadingAcknowledgement };
        uint64_t id = 0;
        std::wstring name;
        velmor::lumo::osdep::UniqueHandle pipe;
        State state = State::Listening;
        uint64_t operation = 0;  // the operation in flight
        ULONGLONG deadline = 0;  // 0: none
        uint64_t clientId = 0;   // the client being registered
        DWORD pipeClientId = 0;
    };

    // Makes one listening instance; 0 or the Win32 error.
    DWORD createInstance(const std::wstring& name, bool first);
    void listen(MasterInstance& instance);
    // Instances of the name, and how many of them listen.
    void countInstances(const std::wstring& name, size_t& all, size_t& listening) const;
    // More listening instances when nearly all of the name's are taken.
    void growIfNeeded(const std::wstring& name);
    // Closes and drops the instance; it has no operation in flight.
    void close(MasterInstance& instance);
    void recycle(MasterInstance& instance);
    // Starts the next step of the instance; false when it could not begin.
    bool beginStep(MasterInstance& instance, IoKind kind, MasterInstance::State state, size_t bufferSize,
                   const void* bytes, ULONGLONG bound);
    void onConnected(MasterInstance& instance, DWORD error);
    void onRegistrationRequest(MasterInstance& instance, const uint8_t* bytes, DWORD size, DWORD error);
    void onReplyWritten(MasterInstance& instance, DWORD error);
    void onAcknowledgement(MasterInstance& instance, const uint8_t* bytes, DWORD size, DWORD error);
    std::string refuseReasonForClient(HANDLE pipe, ClientConnection& client, const RequestCheck& check);
    // The eight handles of the reply, made valid inside the client.
    bool giveHandles(ClientConnection& client, RegistrationMessage& reply, DWORD& failure);

    ServerContext& context_;
    OverlappedOperations& operations_;
    ClientTable& clients_;
    const PipeSecurity& security_;
    // Why another process already owns the name, or empty.
    std::string ownedElsewhere(const std::wstring& name);

    std::vector<std::unique_ptr<MasterInstance>> instances_;
    std::vector<velmor::lumo::osdep::UniqueHandle> serverObjects_;  // one per name served
    uint64_t nextId_ = 1;
};

}  // namespace ZEFR::server
