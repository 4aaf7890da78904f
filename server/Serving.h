// The server's whole run, the same in a console and under the service
// manager: the log (standard error and the log file), the server, the
// command reader where the input carries commands, and the bounded end.
//
// Threads: serve() on the thread that runs the server; the hooks are called
// on it too.
#pragma once

#include <functional>

#include "server/ServerOptions.h"

namespace ZEFR::server {

class CrashServer;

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

}  // namespace ZEFR::server
