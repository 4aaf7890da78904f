// The server's commands, from standard input or the control channel:
// "status", "list", "send PID HEX40", "dump PID", and "stop" (or "quit").
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ZEFR::server {

struct ServerCommand {
    enum Kind { Empty, Status, List, Send, Dump, Quit, Invalid } kind = Empty;
    uint32_t processId = 0;                // send, dump
    std::array<uint8_t, 20> payload = {};  // send: 16 bytes and a 32-bit value, as typed
    std::string error;                     // invalid: what is wrong
};

ServerCommand parseServerCommand(const std::string& line);

}  // namespace ZEFR::server
