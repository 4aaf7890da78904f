// The master pipes and the registrations that come through them: owns the
// listening instances of each master pipe name and runs, per instance, the
// registration state machine (listen, read the request, check it, make the
// client's events and message pipe, reply, read the acknowledgement), each
// step with a deadline. An accepted client goes to the ClientTable; the
// instance then listens again.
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
    static constexpr DWORD InstancesPerName = 16;

    MasterPipeRegistrar(ServerContext& context, OverlappedOperations& operations, ClientTable& clients,
                        const PipeSecurity& security)
        : context_(context), operations_(operations), clients_(clients), security_(security) {}
    MasterPipeRegistrar(const MasterPipeRegistrar&) = delete;
    MasterPipeRegistrar& operator=(const MasterPipeRegistrar&) = delete;

    // Creates the instances of one master pipe name and listens on them.
    // Returns ExitClean, or the exit code when the name is owned already or
    // an instance cannot be made.
    int listenOn(const std::wstring& name);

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

    bool createInstance(const std::wstring& name, bool first, int& exitCode);
    void listen(MasterInstance& instance);
    void recycle(MasterInstance& instance);
    // Starts the next step of the instance; false when it could not begin.
    bool beginStep(MasterInstance& instance, IoKind kind, MasterInstance::State state, size_t bufferSize,
                   const void* bytes);
    void onConnected(MasterInstance& instance, DWORD error);
    void onRegistrationRequest(MasterInstance& instance, const uint8_t* bytes, DWORD size, DWORD error);
    void onReplyWritten(MasterInstance& instance, DWORD error);
    void onAcknowledgement(MasterInstance& instance, const uint8_t* bytes, DWORD size, DWORD error);
    std::string refuseReasonForClient(ClientConnection& client, const RequestCheck& check);
    // The eight handles of the reply, made valid inside the client.
    bool giveHandles(ClientConnection& client, RegistrationMessage& reply, DWORD& failure);

    ServerContext& context_;
    OverlappedOperations& operations_;
    ClientTable& clients_;
    const PipeSecurity& security_;
    std::vector<std::unique_ptr<MasterInstance>> instances_;
    uint64_t nextId_ = 1;
};

}  // namespace ZEFR::server
