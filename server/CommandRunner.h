// Runs the server's commands ("status", "list", "send PID HEX40", "dump PID",
// "stop") against the client table and the dump scheduler, and gives their
// answers as text with an exit code, the same from standard input and from
// the control channel.
//
// Threads: the server's main thread only.
#pragma once

#include <string>

#include "server/DumpScheduler.h"
#include "server/ServerContext.h"

namespace ZEFR::server {

class ClientTable;

class CommandRunner {
public:
    CommandRunner(ServerContext& context, ClientTable& clients, DumpScheduler& scheduler)
        : context_(context), clients_(clients), scheduler_(scheduler) {}

    // Runs one command; its one answer goes to the reply at once, or for a
    // dump once the dump is written or has failed. Every line gets one, an
    // empty or blank one too. True when the command asks the server to end
    // (the caller ends it, after the reply).
    bool run(const std::string& line, const CommandReply& reply);

private:
    std::string status();
    std::string listClients();

    ServerContext& context_;
    ClientTable& clients_;
    DumpScheduler& scheduler_;
};

}  // namespace ZEFR::server
