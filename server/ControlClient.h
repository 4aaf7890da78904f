// The other end of the control channel: zefrCrashServer.exe --status, --list,
// --send, --dump and --stop run one command against the server that listens
// on this session's control pipe (then the global one), print its answer on
// standard output and end with its exit code. The server is checked before
// the command is written: the pipe's owner must be this user or an
// administrator's account, and so must the process that serves the pipe, so
// that a process of another user that took the name first never hears a
// command nor answers one.
//
// Threads: the calling thread; every wait has a bound.
#pragma once

#include <windows.h>

#include <string>

#include "server/ServerOptions.h"

namespace ZEFR::server {

// Every instance of the control pipes asked was taken by other callers for
// as long as the control client waited (2 s in all).
constexpr int ExitBusy = 7;

// Returns the exit code: the server's, or ExitNoServer / ExitRefused /
// ExitBusy.
int runControlCommand(const std::string& command, const ServerOptions& options);

}  // namespace ZEFR::server
