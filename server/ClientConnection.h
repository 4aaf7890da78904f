// One registered (or registering) client: what its registration said, its
// eight events and the waits on them, its message pipe with the operations in
// flight on it, and the queue of server messages it has not read yet. It
// reads and answers the client's messages itself; what concerns other parts
// (the client's end, a dump that waited for a message to be read) it returns
// to its owner, the ClientTable.
//
// Threads: the server's main thread only. The registered waits post to the
// queue from the system's thread pool and carry the client's id, never a
// pointer; a notification for a client that is gone finds no client.
//
// Destroyed with waits registered: each RegisteredWait ends its wait and
// returns only once its callback no longer runs. Destroyed with pipe I/O in
// flight: the operations keep their own buffers (OverlappedOperations) and
// find no owner when they complete.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "common/PipeProtocol.h"
#include "placement/DumpPlace.h"
#include "server/OverlappedOperations.h"
#include "server/RegisteredWait.h"
#include "server/ServerLog.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class PipeSecurity;

// What a registration request said, checked, and what the server learnt of
// the client since.
struct ClientRegistration {
    DWORD processId = 0;
    bool sameUser = false;        // runs as the server's user
    std::wstring userSid;         // the client's user (string form), for the limits kept per user
    DWORD threadLeftRunning = 0;  // a thread of the client that the server does not suspend for a dump, or 0
    int32_t requestLevel = 0;
    int32_t acknowledgedLevel = 0;
    uint32_t wireSize = SmallWireSize;  // the connection's message size
    std::wstring dumpDirectory;         // normalized: where its dumps go, as placed
    std::wstring messagePipeName;
    uint32_t dumpType = 0;
    uint64_t threadIdAddress = 0, exceptionPointersAddress = 0, assertionAddress = 0;
    ZEFR_APPLICATION_INFORMATION_SHORT shortInformation = {};
    std::unique_ptr<ZEFR_APPLICATION_INFORMATION> information;  // from a type-8 message
    bool hasLastRequest = false;
    ZEFR_DUMP_REQUEST_INFORMATION lastRequest = {};  // the last type-3 message
    // The level the server replied with: what the client may send.
    int32_t serverLevel = 0;
    // From the type-9 message, checked: where the client keeps its report
    // context (a block the writer reads at dump time) and its hang watch.
    // A zero address: none, or one of a version this server does not know.
    bool extensionTaken = false;
    uint64_t contextAddress = 0;
    uint32_t contextSize = 0;
    uint64_t watchAddress = 0;
    uint32_t watchSize = 0, watchVersion = 0;
    // How the server reaches dumpDirectory for each dump: by which rules, and
    // for a client of another user with its token (from its master pipe).
    placement::DumpPlace place;
};

// Server messages on their way to the client, one at a time: the next one
// is written only after the client has set the message-read event.
struct ServerMessageQueue {
    static constexpr size_t MaximumQueued = 64;
    std::deque<std::array<uint8_t, HostDataPayloadSize>> waiting;
    bool awaitingRead = false;
    ULONGLONG readDeadline = 0;
};

class ClientConnection {
public:
    ClientConnection(uint64_t id, OverlappedOperations& operations, ServerLog& log)
        : id_(id), operations_(operations), log_(log) {}
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    uint64_t id() const { return id_; }
    DWORD processId() const { return registration.processId; }
    HANDLE event(RegistrationHandle role) const { return events_[role].get(); }

    // The thread that the registration request asks the server to leave
    // running during dumps; kept only when it is a thread of this client's
    // process (set processId first). Any other id is logged and ignored: a
    // client can spoil no dump but its own.
    void leaveRunningDuringDumps(DWORD threadId);

    // Creates the events and the message pipe (before the reply, so that the
    // client can open the pipe right after registering) and starts
    // listening on it. An empty text when all is ready, else why not.
    std::string createEventsAndMessagePipe(const PipeSecurity& security);

    // The client acknowledged its registration: its dump-request and
    // message-read events and its process are watched from now on. False
    // when the system refused a wait.
    bool startWatching(HANDLE queue);
    void stopWatching();
    bool active() const { return active_; }

    // A connect, read or write on the message pipe finished. Returns the
    // reason when the client is gone (its pipe broke), else null.
    const char* onMessagePipeIo(IoOperation& operation, DWORD error, DWORD bytes);
    // Cancels the I/O in flight on the message pipe.
    void cancelPipeIo();
    bool pipeConnected() const { return pipeConnected_; }

    // Writes one message of the connection's framing; false when the pipe is
    // not connected, a write is in flight or the write failed at once.
    bool writeMessage(uint32_t type, const void* payload, size_t payloadSize, uint32_t wireSize);

    // Queues a server message (type 1); false when the queue is full or the
    // message pipe is not connected.
    bool queueServerMessage(const std::array<uint8_t, HostDataPayloadSize>& payload);
    // Writes the next queued server message when nothing stands in the way.
    void sendNextServerMessage();
    // The message-read event came, or its deadline passed. True when a dump
    // request waited for that and is to be taken now.
    bool onMessageRead(bool timedOut);
    // The read deadline of the announced server message has passed.
    bool readIsOverdue(ULONGLONG now) const {
        return serverMessages_.awaitingRead && now > serverMessages_.readDeadline;
    }
    // A server message is announced and not read yet: a dump result written
    // now would be taken for it.
    bool awaitingRead() const { return serverMessages_.awaitingRead; }

    ClientRegistration registration;
    uint64_t job = 0;           // the dump it asked for, being taken or written
    uint64_t outsideJob = 0;    // a dump taken from outside, being written
    bool dumpDeferred = false;  // a request that waits for a server message to be read
    unsigned dumpsWritten = 0;
    velmor::lumo::osdep::UniqueHandle process;

private:
    void listenForMessages();
    void readNextMessage();
    void onClientMessage(const uint8_t* bytes, DWORD size);
    // Checks a type-9 payload and keeps what it says; the reason when it is
    // refused (nothing is kept then), else an empty text.
    std::string takeRegistrationExtension(const uint8_t* payload);

    const uint64_t id_;
    OverlappedOperations& operations_;
    ServerLog& log_;
    bool active_ = false;                                                      // acknowledged its registration
    std::array<velmor::lumo::osdep::UniqueHandle, ServerEndedHandle> events_;  // in RegistrationHandle order
    RegisteredWait dumpRequestWait_, messageReadWait_, endWait_;

    velmor::lumo::osdep::UniqueHandle messagePipe_;
    bool pipeConnected_ = false;
    bool pipeDiscarding_ = false;  // reading the rest of an oversized message
    // Failed connects of the message pipe in a row; past the maximum the
    // client is forgotten rather than listened for without end.
    static constexpr unsigned MaximumConnectFailures = 8;
    unsigned connectFailures_ = 0;
    uint64_t pipeOperation_ = 0;  // connect or read in flight
    uint64_t writeOperation_ = 0;

    ServerMessageQueue serverMessages_;
};

}  // namespace ZEFR::server
