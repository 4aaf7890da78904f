// zefrCrashServer.exe started by a test: its standard input takes commands,
// its log lines and its standard output are collected as they come.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::servertest {

class ServerProcess {
public:
    // Starts the server beside this test program with the arguments.
    explicit ServerProcess(const std::vector<std::wstring>& arguments = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return static_cast<bool>(process_); }
    DWORD processId() const { return processId_; }

    // Waits until a log line (standard error) holds the text; returns that
    // line, or an empty text when none came within the bound.
    std::string waitForLog(const std::string& text, DWORD bound = 120000);
    // The same for standard output.
    std::string waitForOutput(const std::string& text, DWORD bound = 120000);
    // Number of log lines that hold the text.
    size_t countLog(const std::string& text);
    std::string log();

    void command(const std::string& line);
    // Closes standard input and waits for the exit; returns the exit code, or
    // STILL_ACTIVE when it did not end within the bound (it is then killed).
    DWORD endInput(DWORD bound = 60000);
    DWORD waitForExit(DWORD bound = 60000);
    void kill();

private:
    struct Stream {
        velmor::lumo::osdep::UniqueHandle readEnd;
        std::string text;
        std::thread reader;
    };
    void readInto(Stream& stream);
    std::string waitFor(Stream& stream, const std::string& text, DWORD bound);

    velmor::lumo::osdep::UniqueHandle process_;
    DWORD processId_ = 0;
    velmor::lumo::osdep::UniqueHandle input_;
    Stream errors_, output_;
    std::mutex lock_;
    std::condition_variable changed_;
};

// The full path of a program in the directory of the running executable.
std::wstring programBeside(const wchar_t* fileName);

}  // namespace ZEFR::servertest
