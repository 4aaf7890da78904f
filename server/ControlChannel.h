// The control channel of a running server: a pipe beside each master pipe
// (its name with "_Control" appended, so that no client can register it as a
// message pipe) that takes one command per connection and answers it with an
// exit code and text. Only the server's own user and administrators may use
// it: the pipe's security says so, and each caller's process token is
// checked again before its command runs.
//
// Wire: the request is one message of at most RequestBytes bytes, the
// command as text; the answer is one message, a 32-bit little-endian exit
// code followed by the answer text (UTF-8, lines ending in '\n').
//
// Every message is answered within its step's bound, an empty or blank one
// too; a command whose answer comes later (a dump) is held at most
// CommandMilliseconds and then answered with a failure. A caller that sends
// nothing is let go after StepMilliseconds. So no caller holds up the
// server's end for longer than those bounds. The names are protected as the
// master pipes' are (see ListeningPipe.h), and each name keeps its
// InstancesPerName instances, the pipe's instance limit, until the end, so
// that nobody adds one beside them.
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
#include "server/ListeningPipe.h"
#include "server/OverlappedOperations.h"
#include "server/RefusalLog.h"
#include "server/ServerContext.h"

namespace ZEFR::server {

class CommandRunner;
class PipeSecurity;

// The control pipe that belongs to a master pipe name.
std::wstring controlPipeName(const std::wstring& masterPipeName);

class ControlChannel : private ListeningPipePolicy {
public:
    static constexpr DWORD InstancesPerName = 4;
    static constexpr size_t RequestBytes = 1024;
    // Reading the request, writing the answer, the caller's close after it.
    static constexpr DWORD StepMilliseconds = 5000;
    // A command's answer that comes later: a dump taken from outside, whose
    // writer has 120 s. The control client waits a little longer.
    static constexpr DWORD CommandMilliseconds = 140000;

    ControlChannel(ServerContext& context, OverlappedOperations& operations, CommandRunner& commands,
                   const PipeSecurity& security);
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Creates the instances of the control pipe and listens. ExitClean or
    // the exit code of the failure (ExitPipeOwned when another process owns
    // the name).
    int listenOn(const std::wstring& name);

    void onIo(IoOperation& operation, DWORD error, DWORD bytes);
    void checkDeadlines(ULONGLONG now);
    // Callers still connected: the server waits for them before it ends;
    // each is done within its bound.
    bool answering() const;
    // The command asked the server to end; set by onIo, taken by the caller.
    bool takeStopRequest();
    // No new callers: the listening instances stop.
    void stopListening();
    // Before the operations go.
    void cancelAll();
    // The refusals still only counted are written (the server ends).
    void writeRefusalCounts(ULONGLONG now) { refusals_.flush(now); }

private:
    ListeningPipePolicy& policy() { return *this; }
    void onConnected(ListeningPipe& pipe, PipeInstance& instance) override;
    void onRead(ListeningPipe& pipe, PipeInstance& instance, const uint8_t* bytes, DWORD size, DWORD error) override;
    void onWritten(ListeningPipe&, PipeInstance&, DWORD) override {}
    void onHoldExpired(ListeningPipe& pipe, PipeInstance& instance) override;
    void onCallerEnded(ListeningPipe&, PipeInstance&) override {}

    void answer(ListeningPipe& pipe, PipeInstance& instance, int exitCode, const std::string& text);
    bool peerIsAllowed(DWORD processId);

    ServerContext& context_;
    OverlappedOperations& operations_;
    CommandRunner& commands_;
    const PipeSecurity& security_;
    std::vector<std::unique_ptr<ListeningPipe>> pipes_;  // one per name served
    RefusalLog refusals_;
    bool stopRequested_ = false;
};

}  // namespace ZEFR::server
