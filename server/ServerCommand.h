// Commands read from standard input: "list", "send PID HEX40", "quit".
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ZEFR::server {

struct ServerCommand {
    enum Kind { Empty, List, Send, Quit, Invalid } kind = Empty;
    uint32_t processId = 0;                // send
    std::array<uint8_t, 20> payload = {};  // send: 16 bytes and a 32-bit value, as typed
    std::string error;                     // invalid: what is wrong
};

ServerCommand parseServerCommand(const std::string& line);

}  // namespace ZEFR::server
