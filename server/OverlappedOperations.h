// The server's overlapped pipe operations (connect, read, write) and the
// registry that keeps each one alive until the system is done with it. Each
// operation has an event of its own and a one-time registered wait that
// posts (KeyObject, WaitIoDone, operation id) to the queue when the event is
// set; complete() then takes the operation out and reads its result. An
// owner that is gone by then simply does not find its operation id any more.
//
// Threads: the server's main thread only; the registered waits post from the
// system's thread pool and touch nothing here but the queue.
//
// Destroyed with operations pending: cancelAll() must have run first (the
// owners cancel their pipes' I/O); the destructor then waits up to 1 s per
// operation for the system's last write to its OVERLAPPED.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "server/RegisteredWait.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

enum class IoKind {
    MasterConnect,
    MasterRead,
    MasterWrite,
    MessageConnect,
    MessageRead,
    MessageWrite,
    ControlConnect,
    ControlRead,
    ControlWrite
};

// The kinds of one listening pipe's operations, by which the server's loop
// tells whose they are.
struct ListeningIoKinds {
    IoKind connect, read, write;
};

constexpr ListeningIoKinds MasterPipeIo = {IoKind::MasterConnect, IoKind::MasterRead, IoKind::MasterWrite};
constexpr ListeningIoKinds ControlPipeIo = {IoKind::ControlConnect, IoKind::ControlRead, IoKind::ControlWrite};

inline bool isControlPipeIo(IoKind kind) {
    return kind == IoKind::ControlConnect || kind == IoKind::ControlRead || kind == IoKind::ControlWrite;
}

inline bool isMasterPipeIo(IoKind kind) {
    return kind == IoKind::MasterConnect || kind == IoKind::MasterRead || kind == IoKind::MasterWrite;
}

// One overlapped pipe operation. Its OVERLAPPED and buffer live until the
// system is done with them, whatever happened to its owner meanwhile.
struct IoOperation {
    uint64_t id = 0;
    IoKind kind = IoKind::MasterConnect;
    uint64_t owner = 0;  // the id of the listening instance or the client
    HANDLE file = nullptr;
    OVERLAPPED overlapped = {};
    velmor::lumo::osdep::UniqueHandle event;
    RegisteredWait wait;
    std::vector<uint8_t> buffer;
    bool failedAtOnce = false;  // the call failed without starting; error holds why
    DWORD error = 0;
};

// A finished operation with its outcome.
struct IoCompletion {
    std::unique_ptr<IoOperation> operation;  // null: not found (already taken)
    DWORD error = 0;
    DWORD bytes = 0;
};

class OverlappedOperations {
public:
    explicit OverlappedOperations(HANDLE queue) : queue_(queue) {}
    ~OverlappedOperations();
    OverlappedOperations(const OverlappedOperations&) = delete;
    OverlappedOperations& operator=(const OverlappedOperations&) = delete;

    // A new operation on the file with a zeroed buffer of that size; null
    // when the system has no event or wait for it.
    IoOperation* begin(IoKind kind, uint64_t owner, HANDLE file, size_t bufferSize);

    // Start the operation. False when it failed at once (its completion
    // still comes, with the error); a connect to a client that connected
    // before the call counts as started.
    static bool issueConnect(IoOperation& operation);
    static bool issueRead(IoOperation& operation);
    static bool issueWrite(IoOperation& operation);

    // The operation in flight with that id, or null.
    IoOperation* find(uint64_t id);
    // Takes the finished operation out of the registry with its result.
    IoCompletion complete(uint64_t id);

private:
    HANDLE queue_;
    std::map<uint64_t, std::unique_ptr<IoOperation>> operations_;
    uint64_t nextId_ = 1;
};

}  // namespace ZEFR::server
