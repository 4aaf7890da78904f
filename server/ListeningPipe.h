// The listening instances of one pipe name and the life of each caller on
// them. Every instance goes through the same states, each but the first
// with a deadline; the owner (the registrar, the control channel) supplies
// only what it does with a caller's messages, through ListeningPipePolicy.
//
//   Listening   a connect is pending; no deadline, it waits for a caller.
//   Deciding    the owner's callback runs. When it returns without having
//               started a step, the caller is let go.
//   Reading     a read of the caller's message, within the owner's bound.
//   Holding     the owner works on a message (a dump taken for a command),
//               within its bound; past it the owner is told once, and
//               answers or lets the caller go.
//   Writing     a write whose end the owner hears, within its bound.
//   Answering   a last write, within its bound; then Closing.
//   Closing     the answer is written and waits in the pipe until the caller
//               closes its end (disconnecting would drop what it has not
//               read), within the same bound; what the caller still sends
//               (the rest of a long request) is read and dropped meanwhile.
//   Ending      the caller is let go while an operation is in flight: it is
//               cancelled, and the caller goes once it has ended.
// An operation that outlives its bound is cancelled; a read or write of the
// owner's then ends with ERROR_OPERATION_ABORTED. An instance whose
// cancelled operation does not end within CancelMilliseconds is closed
// without it. So no caller, and no message that the owner does not
// understand, leaves an instance in a state without a deadline.
//
// Another owner of the name is told before any instance is made, without
// relying on FILE_FLAG_FIRST_PIPE_INSTANCE (not every system enforces it):
// the name's server object must be new, and nobody may answer on the name.
// The object is held for as long as this lives.
//
// Instances: start() makes `initialInstances`. When fewer than a quarter of
// them listen, they are doubled, up to `maximumInstances` (also the pipe's
// instance limit: once that many exist, nobody adds one beside them); one
// whose caller is done while `initialInstances` others listen is closed, so
// the name shrinks back after a burst. With the two equal the instances stay
// as made until the end, but for one that the system gives no resources to
// listen again with (it is closed, and logged).
//
// Threads: the server's main thread only. The owner hands every completion
// to onIo(); the policy's callbacks run inside onIo() and checkDeadlines().
//
// Destroyed with I/O in flight: cancelAll() first. The operations keep their
// buffers until the system is done with them; their completions, coming
// after this is gone, find no instance.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/OverlappedOperations.h"
#include "server/ServerContext.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class ListeningPipe;
class PipeSecurity;

// One caller on one instance: it changes with every caller, so that a late
// answer meant for an earlier one finds nobody.
struct PipeCallerId {
    uint64_t instance = 0;
    uint64_t caller = 0;
};

// An instance of the pipe as its owner sees it while a caller is connected.
// References to it are valid until the callback that got one returns; an
// owner that answers later keeps the PipeCallerId instead.
class PipeInstance {
public:
    HANDLE pipe() const { return pipe_.get(); }
    // The caller's process as the system reports the pipe's client; 0 when
    // it is not known.
    DWORD clientProcessId() const { return clientProcessId_; }
    PipeCallerId callerId() const { return {id_, caller_}; }

    // The owner's own value for this caller (the registrar: the client being
    // registered); 0 for each new caller.
    uint64_t ownerValue = 0;

private:
    friend class ListeningPipe;
    enum class State { Listening, Deciding, Reading, Holding, Writing, Answering, Closing, Ending, Closed };

    uint64_t id_ = 0;
    uint64_t caller_ = 0;
    velmor::lumo::osdep::UniqueHandle pipe_;
    State state_ = State::Listening;
    bool connected_ = false;   // a caller is connected (the owner hears its end)
    bool cancelling_ = false;  // the operation was cancelled; its completion is awaited
    uint64_t operation_ = 0;   // the operation in flight, or 0
    ULONGLONG deadline_ = 0;   // 0: none (Listening)
    DWORD closingBound_ = 0;   // Answering: the bound of Closing
    DWORD clientProcessId_ = 0;
};

// What an owner does with the callers of its pipe. Each callback may start
// one step (ListeningPipe::read, write, answer, hold) or let the caller go;
// one that starts none lets the caller go by returning.
class ListeningPipePolicy {
public:
    // A caller connected.
    virtual void onConnected(ListeningPipe& pipe, PipeInstance& instance) = 0;
    // A read ended: the message, or its first bytes (error ERROR_MORE_DATA),
    // or why not: ERROR_OPERATION_ABORTED when its bound passed or the
    // server ends, ERROR_BROKEN_PIPE when the caller went.
    virtual void onRead(ListeningPipe& pipe, PipeInstance& instance, const uint8_t* bytes, DWORD size, DWORD error) = 0;
    // A write started with ListeningPipe::write ended.
    virtual void onWritten(ListeningPipe& pipe, PipeInstance& instance, DWORD error) = 0;
    // A hold passed its bound.
    virtual void onHoldExpired(ListeningPipe& pipe, PipeInstance& instance) = 0;
    // The caller is done, by any way; the owner forgets what it kept for it.
    // No step may start here.
    virtual void onCallerEnded(ListeningPipe& pipe, PipeInstance& instance) = 0;

protected:
    ~ListeningPipePolicy() = default;
};

// Who may open the pipe's instances.
enum class PipeUsers {
    AnyLocalUser,                // the master pipes
    ServerUserAndAdministrators  // the control pipes
};

struct ListeningPipeShape {
    const char* label;  // the log's name for the pipe: "master", "control"
    DWORD initialInstances;
    DWORD maximumInstances;
    PipeUsers users;
    ListeningIoKinds kinds;
};

class ListeningPipe {
public:
    // How long a cancelled operation may take to complete.
    static constexpr DWORD CancelMilliseconds = 1000;

    ListeningPipe(ServerContext& context, OverlappedOperations& operations, const PipeSecurity& security,
                  const std::wstring& name, const ListeningPipeShape& shape, ListeningPipePolicy& policy);
    ListeningPipe(const ListeningPipe&) = delete;
    ListeningPipe& operator=(const ListeningPipe&) = delete;

    const std::wstring& name() const { return name_; }

    // Tells another owner of the name, then makes the instances and listens.
    // ExitClean, ExitPipeOwned (another process owns the name) or
    // ExitStartFailed; a refusal or failure is logged.
    int start();

    // The named object that a server holds for a pipe name while it serves
    // it; the pipe name with its backslashes made dashes.
    static std::wstring serverObjectName(const std::wstring& pipeName);

    // The steps an owner starts from a callback, or later for a caller it
    // holds (found again with waitingForOwner). Each returns false when the
    // step could not begin: the caller is then let go.
    bool read(PipeInstance& instance, size_t maximumBytes, DWORD bound);
    bool write(PipeInstance& instance, const void* bytes, size_t size, DWORD bound);
    bool answer(PipeInstance& instance, const void* bytes, size_t size, DWORD bound);
    void hold(PipeInstance& instance, DWORD bound);
    void letGo(PipeInstance& instance);
    // The instance of that caller while it waits for its owner (in a
    // callback, or held); null when the caller is gone or already answered.
    PipeInstance* waitingForOwner(PipeCallerId id);

    // A completion of one of the server's operations: false when it is not
    // one of this pipe's.
    bool onIo(IoOperation& operation, DWORD error, DWORD bytes);
    // Steps past their bound are cancelled, holds past theirs reported.
    void checkDeadlines(ULONGLONG now);
    // No new callers: the listening instances are cancelled and closed; the
    // callers connected go on within their bounds, and each instance is
    // closed once its caller is done.
    void stopListening();
    // Everything ends now: every operation is cancelled, and each instance
    // is closed as its operation ends.
    void cancelAll();

    // Instances that have a caller.
    bool hasCallers() const;
    // Instances open, and those of them that listen.
    size_t instanceCount() const;
    size_t listeningCount() const;

private:
    using State = PipeInstance::State;

    std::string ownedElsewhere();
    // Makes one listening instance; 0 or the Win32 error.
    DWORD addInstance(bool first);
    void listen(PipeInstance& instance);
    void growIfNeeded();
    void onConnected(PipeInstance& instance, DWORD error);
    // Runs an owner's callback; a caller that it left without a step goes.
    template <class Callback>
    void decide(PipeInstance& instance, Callback&& callback);
    bool begin(PipeInstance& instance, State state, IoKind kind, size_t size, const void* bytes, DWORD bound);
    // The caller is done: the instance listens again, or closes.
    void endCaller(PipeInstance& instance);
    void close(PipeInstance& instance);
    PipeInstance* findByOperation(uint64_t owner, uint64_t operation);
    // Drops the closed instances; never while a callback may hold one.
    void sweep();

    ServerContext& context_;
    OverlappedOperations& operations_;
    const PipeSecurity& security_;
    const std::wstring name_;
    const ListeningPipeShape shape_;
    ListeningPipePolicy& policy_;
    velmor::lumo::osdep::UniqueHandle serverObject_;
    std::vector<std::unique_ptr<PipeInstance>> instances_;
    uint64_t nextInstanceId_ = 1;
    uint64_t nextCaller_ = 1;
    bool accepting_ = true;  // false once stopListening or cancelAll ran
    bool cancelled_ = false;
};

}  // namespace ZEFR::server
