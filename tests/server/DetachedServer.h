// zefrCrashServer.exe started the way a scheduler or a service manager
// starts it: no console, standard input either missing or NUL, standard
// output and standard error into a file that the test reads as it grows. It
// runs in a job that kills it when the object goes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace zefr_test {

enum class ServerInput { Missing, Nul };

class DetachedServer {
public:
    DetachedServer(ServerInput input, const std::vector<std::wstring>& arguments, const std::wstring& logPath);
    DetachedServer(const DetachedServer&) = delete;
    DetachedServer& operator=(const DetachedServer&) = delete;

    bool started() const { return static_cast<bool>(process_); }
    const std::string& startError() const { return startError_; }
    DWORD processId() const { return processId_; }
    // STILL_ACTIVE while it runs.
    DWORD exitCode() const;
    // Waits for the end; STILL_ACTIVE when it still runs after the bound.
    DWORD waitForExit(DWORD bound);

    // The line of the log file that holds the text, waiting up to the bound
    // (cut to the test's time); empty when none came.
    std::string waitForLog(const std::string& text, DWORD bound = 60000) const;
    std::string log() const;

private:
    std::wstring logPath_;
    velmor::lumo::osdep::UniqueHandle job_, process_;
    DWORD processId_ = 0;
    std::string startError_;
};

// The lines of a text file that another process may still be writing;
// empty when it cannot be read.
std::string readSharedFile(const std::wstring& path);
// The first line of the file that holds the text, waiting up to the bound.
std::string waitForFileLine(const std::wstring& path, const std::string& text, DWORD bound);

}  // namespace zefr_test
