/*
 * Launches a server process without a console and lets a test follow it through its log file. The
 * constructor works in a fixed order: job, inheritable stream handles, suspended process, job
 * membership, resume. A step that fails with an early return leaves its reason in startError_ and
 * process_ empty, which the exit code methods then report as STILL_ACTIVE. Log queries keep no
 * read position: they reopen the file by its path.
 */
#include "DetachedServer.h"

#include <sstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/Deadline.h"

namespace zefr_test {

using velmor::lumo::osdep::UniqueHandle;

std::string readSharedFile(const std::wstring& path) {
    // The writer still holds the file open, so this open has to share write access or it would
    // fail with a sharing violation.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got != 0) text.append(buffer, got);
    return text;
}

// Reads the whole file again on each round, so a line is found even if it was written before the
// call. The deadline is tested after the search, which gives one full look even with a bound of 0.
std::string waitForFileLine(const std::wstring& path, const std::string& text, DWORD bound) {
    const ULONGLONG end = GetTickCount64() + boundWithinTest(bound);
    for (;;) {
        std::istringstream lines(readSharedFile(path));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find(text) != std::string::npos) return line;
        }
        if (GetTickCount64() >= end) return {};
        Sleep(50);
    }
}

DetachedServer::DetachedServer(ServerInput input, const std::vector<std::wstring>& arguments,
                               const std::wstring& logPath)
    : logPath_(logPath) {
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job_) {
        startError_ = "no job object";
        return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    // Windows passes on only handles marked inheritable, and CreateProcessW below asks for
    // inheritance.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    UniqueHandle logFile(CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, CREATE_ALWAYS, 0, nullptr));
    UniqueHandle nul;
    if (input == ServerInput::Nul)
        nul.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                              nullptr));
    if (!logFile || (input == ServerInput::Nul && !nul)) {
        startError_ = "cannot open the log file or NUL, error " + std::to_string(GetLastError());
        return;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();  // null: no standard input at all
    startup.hStdOutput = logFile.get();
    startup.hStdError = logFile.get();
    const std::wstring program = programBesideThisOne(L"zefrCrashServer.exe");
    std::wstring line = quoteCommandLine(program, arguments);
    PROCESS_INFORMATION information{};
    // CreateProcessW may write into the command line, hence the mutable buffer. The process starts
    // suspended so that it runs no code before it has been put in the job.
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED | DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &information)) {
        startError_ = "CreateProcessW failed with error " + std::to_string(GetLastError());
        return;
    }
    UniqueHandle thread(information.hThread);
    process_.reset(information.hProcess);
    processId_ = information.dwProcessId;
    AssignProcessToJobObject(job_.get(), process_.get());
    ResumeThread(thread.get());
}

DWORD DetachedServer::exitCode() const {
    DWORD code = STILL_ACTIVE;
    if (process_) GetExitCodeProcess(process_.get(), &code);
    return code;
}

DWORD DetachedServer::waitForExit(DWORD bound) {
    if (!process_) return STILL_ACTIVE;
    // The wait result is not needed: after a timeout the exit code still reads STILL_ACTIVE.
    WaitForSingleObject(process_.get(), boundWithinTest(bound));
    return exitCode();
}

std::string DetachedServer::waitForLog(const std::string& text, DWORD bound) const {
    return waitForFileLine(logPath_, text, bound);
}

std::string DetachedServer::log() const { return readSharedFile(logPath_); }

}  // namespace zefr_test
