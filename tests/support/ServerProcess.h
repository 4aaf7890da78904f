// zefrCrashServer.exe started by a test: its standard input takes commands,
// its log lines (standard error) and its standard output are collected as
// they come.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace zefr_test {

class ServerProcess {
public:
    // Starts the server beside this test program with the arguments; with
    // readLater its log and its output stay unread until startReading().
    explicit ServerProcess(const std::vector<std::wstring>& arguments = {}, bool readLater = false);
    // Ends the input and gives the server 30 s to end, then kills it.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return child_.started(); }
    DWORD processId() const { return child_.processId(); }

    // Waits until a log line (standard error) holds the text; returns that
    // line, or an empty text when none came within the bound (a note on the
    // test's output then says what was awaited).
    std::string waitForLog(const std::string& text, DWORD bound = 120000);
    // The same for standard output.
    std::string waitForOutput(const std::string& text, DWORD bound = 120000);
    // Number of log lines that hold the text.
    size_t countLog(const std::string& text) { return child_.countInErrors(text); }
    std::string log() { return child_.errors(); }

    // One command line; false when the server does not take it in time.
    bool command(const std::string& line);
    // Closes standard input and waits for the exit; returns the exit code, or
    // STILL_ACTIVE when it did not end within the bound (it is then killed).
    DWORD endInput(DWORD bound = 60000);
    DWORD waitForExit(DWORD bound = 60000);
    void kill() { child_.kill(99); }
    void startReading() { child_.startReading(); }
    bool running() const { return child_.started() && child_.exitCode() == STILL_ACTIVE; }

private:
    ChildProcess child_;
};

}  // namespace zefr_test
