// The other end of the control channel: zefrCrashServer.exe --status, --list,
// --send, --dump and --stop run one command against the server that listens
// on this session's control pipe (then the global one), print its answer on
// standard output and end with its exit code. The server is checked first:
// it must run as this user or as an administrator (a service).
//
// Threads: the calling thread; every wait has a bound.
#pragma once

#include <string>

#include "server/ServerOptions.h"

namespace ZEFR::server {

// Returns the exit code: the server's, or ExitNoServer / ExitRefused.
int runControlCommand(const std::string& command, const ServerOptions& options);

}  // namespace ZEFR::server
