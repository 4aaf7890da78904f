// Runs the server's commands ("list", "send PID HEX40", "quit") against the
// client table and gives their answers as text.
//
// Threads: the server's main thread only.
#pragma once

#include <string>

namespace ZEFR::server {

class ClientTable;

struct CommandOutcome {
    std::string answer;  // whole lines, each ending in '\n'; empty: no answer
    bool quit = false;   // the command asks the server to end
};

class CommandRunner {
public:
    explicit CommandRunner(ClientTable& clients) : clients_(clients) {}

    CommandOutcome run(const std::string& line);

private:
    std::string listClients();

    ClientTable& clients_;
};

}  // namespace ZEFR::server
