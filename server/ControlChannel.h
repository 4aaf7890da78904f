// The control channel of a running server: a pipe beside each master pipe
// (its name with "_Control" appended, so that no client can register it as a
// message pipe) that takes one command per connection and answers it with an
// exit code and text. Only the server's own user and administrators may use
// it: the pipe's security says so, and each caller's process token is
// checked again when it connects.
//
// Wire: the request is one message of at most RequestBytes bytes, the
// command as text; the answer is one message, a 32-bit little-endian exit
// code followed by the answer text (UTF-8, lines ending in '\n').
//
// Threads: the server's main thread only; its pipe I/O completes through
// OverlappedOperations. Destroyed with I/O in flight: cancelAll() first.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/DumpScheduler.h"
#include "server/OverlappedOperations.h"
#include "server/ServerContext.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class CommandRunner;
class PipeSecurity;

// The control pipe that belongs to a master pipe name.
std::wstring controlPipeName(const std::wstring& masterPipeName);

class ControlChannel {
public:
    static constexpr DWORD InstancesPerName = 4;
    static constexpr size_t RequestBytes = 1024;
    static constexpr DWORD StepMilliseconds = 5000;  // reading the request, writing the answer

    ControlChannel(ServerContext& context, OverlappedOperations& operations, CommandRunner& commands,
                   const PipeSecurity& security)
        : context_(context), operations_(operations), commands_(commands), security_(security) {}
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Creates the instances of the control pipe and listens. ExitClean or
    // the exit code of the failure.
    int listenOn(const std::wstring& name);

    void onIo(IoOperation& operation, DWORD error, DWORD bytes);
    void checkDeadlines(ULONGLONG now);
    // Answers still being written: the server waits for them before it ends.
    bool answering() const;
    // The command asked the server to end; set by onIo, taken by the caller.
    bool takeStopRequest();
    // No new callers: the listening instances stop.
    void cancelListening();
    // Before the operations go.
    void cancelAll();

private:
    struct Instance {
        // Closing: the answer is written and the server waits for the caller
        // to close its end, since disconnecting drops what it has not read.
        enum class State { Listening, ReadingRequest, Running, Answering, Closing };
        uint64_t id = 0;
        std::wstring name;
        velmor::lumo::osdep::UniqueHandle pipe;
        State state = State::Listening;
        uint64_t operation = 0;
        ULONGLONG deadline = 0;
        DWORD peerProcessId = 0;
        uint64_t connection = 0;  // changes with every caller, so a late answer finds no one
    };

    Instance* find(uint64_t id);
    void listen(Instance& instance);
    void recycle(Instance& instance);
    void onRequest(Instance& instance, const uint8_t* bytes, DWORD size, DWORD error);
    void answer(Instance& instance, int exitCode, const std::string& text);
    void awaitClose(Instance& instance);
    bool peerIsAllowed(DWORD processId);

    ServerContext& context_;
    OverlappedOperations& operations_;
    CommandRunner& commands_;
    const PipeSecurity& security_;
    std::vector<std::unique_ptr<Instance>> instances_;
    uint64_t nextId_ = 1;
    bool stopRequested_ = false;
};

}  // namespace ZEFR::server
