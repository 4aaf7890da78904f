// The server's whole run, the same in a console and under the service
// manager: the log (standard error and the log file), the server, the
// command reader where the input carries commands, and the bounded end.
//
// Threads: serve() on the thread that runs the server; the hooks are called
// on it too.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "server/ServerOptions.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class CrashServer;
enum class StopReason : DWORD;

struct ServeHooks {
    bool console = true;  // Ctrl+C and console close stop it; standard input may carry commands
    // The server serves (its pipes exist); it may be stopped from now on.
    std::function<void(CrashServer&)> started;
    // The server is about to end (before its stop bound) or failed to start.
    std::function<void()> stopping;
    // A line for the event log: its start, stop and failures.
    std::function<void(bool failure, const std::string& text)> report;
};

// Returns the program's exit code.
int serve(const ServerOptions& options, const ServeHooks& hooks);

// The server that serve() runs, as the threads that post to it from outside
// reach it: the console's control handler (a thread of the system's) and
// the command reader, both of which may outlive it. They post only while it
// lives: serve() detaches it, under the same lock, before destroying it, so
// a post either reaches a live server or does nothing.
//
// Threads: attach(), detach() and markEnded() from serve()'s thread; the
// rest from any thread.
class RunningServer {
public:
    // The process's one, never destroyed: the system's control thread and
    // the reader may still be in it while the process ends.
    static RunningServer& instance();

    RunningServer() = default;
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    void attach(CrashServer& server);
    // Waits for a post in progress; none reaches the server afterwards.
    void detach();

    // Each is false, and does nothing, when no server is attached.
    bool postStop(StopReason reason);
    bool postCommand(const std::string& line);
    bool postEndOfInput();

    // The server attached last has ended and its log is out.
    void markEnded();
    // Waits at most that long for markEnded(); at once when no server was
    // ever attached.
    void waitForEnd(DWORD milliseconds);

private:
    velmor::lumo::osdep::CriticalSection lock_;
    CrashServer* server_ LUMO_GUARDED_BY(lock_) = nullptr;
    // Made at the first attach() and never closed nor replaced, so a waiter
    // may wait on it outside the lock.
    velmor::lumo::osdep::UniqueHandle ended_ LUMO_GUARDED_BY(lock_);
};

}  // namespace ZEFR::server
