// What every part of the crash server shares: the queue that all its waits
// post to, the log, the options and whether it is ending.
//
// Threads: the server's main thread (the one that runs CrashServer::run) is
// the only one that reads or writes it; other threads only post to the queue.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "server/ServerLog.h"
#include "server/ServerOptions.h"

namespace ZEFR::server {

struct ServerContext {
    ServerContext(const ServerOptions& serverOptions, ServerLog& serverLog) : options(serverOptions), log(serverLog) {}

    const ServerOptions& options;
    ServerLog& log;
    HANDLE queue = nullptr;               // owned by CrashServer
    bool ending = false;                  // no new registrations or dump requests are taken
    std::vector<std::wstring> pipeNames;  // the master and control pipes it listens on
};

}  // namespace ZEFR::server
