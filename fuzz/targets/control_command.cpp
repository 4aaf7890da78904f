// The server's commands as a control-channel caller sends them: one request
// of at most 1024 bytes whose line breaks and NULs become spaces, as the
// channel makes them, then parsed. Any text gives one command or a refusal
// that says what is wrong; a command for a process names one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/ServerCommand.h"

namespace {

constexpr size_t RequestBytes = 1024;  // ControlChannel::RequestBytes

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > RequestBytes) return 0;
    std::string line(reinterpret_cast<const char*>(data), size);
    for (char& c : line)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    const ZEFR::server::ServerCommand command = ZEFR::server::parseServerCommand(line);
    switch (command.kind) {
    case ZEFR::server::ServerCommand::Invalid:
        if (command.error.empty()) std::abort();
        break;
    case ZEFR::server::ServerCommand::Send:
    case ZEFR::server::ServerCommand::Dump:
        if (command.processId == 0) std::abort();
        break;
    case ZEFR::server::ServerCommand::Empty:
        if (line.find_first_not_of(" \t\v\f") != std::string::npos) std::abort();
        break;
    default: break;
    }
    return 0;
}
