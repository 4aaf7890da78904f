// What the server's standard input is, and the thread that reads commands
// from it. A console and a pipe carry commands, and their end ends the server
// (a parent that closes the pipe wants it gone); a file's commands are run
// and its end changes nothing; no input, or a character device that is not a
// console (NUL, /dev/null under Wine), carries nothing: the server then
// serves until it is told to stop (Ctrl+C, the service manager, --stop).
//
// Threads: classifyInput() anywhere; the reader is a thread of its own that
// only posts to the server's queue, through RunningServer.
#pragma once

#include <windows.h>

namespace ZEFR::server {

class RunningServer;

enum class InputKind { None, Console, Pipe, File, Device };

InputKind classifyInput(HANDLE input);
const char* describe(InputKind kind);
inline bool carriesCommands(InputKind kind) {
    return kind == InputKind::Console || kind == InputKind::Pipe || kind == InputKind::File;
}
inline bool endOfInputStops(InputKind kind) { return kind == InputKind::Console || kind == InputKind::Pipe; }

// Starts the detached reader of the standard input for the running server,
// which must outlive the reader (the process ends without waiting for it);
// what it reads after the server is detached goes nowhere. False when the
// input carries no commands or the thread cannot start.
bool startCommandReader(RunningServer& server, InputKind kind);

}  // namespace ZEFR::server
