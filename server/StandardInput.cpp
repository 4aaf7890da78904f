/*
 * Turns the standard input into posts to the running server. classifyInput() finds the kind of a
 * handle, and startCommandReader() uses that kind to decide whether a detached thread reads lines
 * and whether the end of the input is posted too. The thread reaches the server only through
 * RunningServer.
 */
#include "server/StandardInput.h"

#include <string>

#include "server/Serving.h"

namespace ZEFR::server {

namespace {

struct Reader {
    RunningServer* server;
    HANDLE input;
    bool endStops;
};

// Reads commands, one a line, until the input ends.
DWORD WINAPI readCommands(void* parameter) {
    Reader reader = *static_cast<Reader*>(parameter);
    delete static_cast<Reader*>(parameter);
    std::string pending;
    char buffer[512];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(reader.input, buffer, sizeof(buffer), &got, nullptr) || got == 0) break;
        pending.append(buffer, got);
        // One read may hold several commands or a part of one: after "a\nb" the first is posted
        // and b waits in pending for the next read.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            reader.server->postCommand(line);
        }
        // Complete lines are gone by now, so only an unfinished one is measured.
        if (pending.size() > 4096) pending.clear();  // not a command
    }
    if (!pending.empty()) reader.server->postCommand(pending);
    if (reader.endStops) reader.server->postEndOfInput();
    return 0;
}

}  // namespace

InputKind classifyInput(HANDLE input) {
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return InputKind::None;
    switch (GetFileType(input) & ~static_cast<DWORD>(FILE_TYPE_REMOTE)) {
    case FILE_TYPE_PIPE: return InputKind::Pipe;
    case FILE_TYPE_DISK: return InputKind::File;
    case FILE_TYPE_CHAR: {
        DWORD mode = 0;
        return GetConsoleMode(input, &mode) ? InputKind::Console : InputKind::Device;
    }
    default: return InputKind::None;
    }
}

const char* describe(InputKind kind) {
    switch (kind) {
    case InputKind::None: return "none";
    case InputKind::Console: return "console";
    case InputKind::Pipe: return "pipe";
    case InputKind::File: return "file";
    case InputKind::Device: return "device";
    }
    return "none";
}

bool startCommandReader(RunningServer& server, InputKind kind) {
    if (!carriesCommands(kind)) return false;
    auto* reader = new Reader{&server, GetStdHandle(STD_INPUT_HANDLE), endOfInputStops(kind)};
    HANDLE thread = CreateThread(nullptr, 0, &readCommands, reader, 0, nullptr);
    if (thread == nullptr) {
        // No thread took the Reader over, so it is freed here; otherwise readCommands() frees it.
        delete reader;
        return false;
    }
    CloseHandle(thread);
    return true;
}

}  // namespace ZEFR::server
