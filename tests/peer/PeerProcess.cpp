/*
 * Starts the peer suspended, puts it into a job that kills it on close, and only then lets it run
 * until it signals readiness. Failures are not thrown here but show in started() and ready(). The
 * destructor kills a running peer before closing its handles.
 */
#include "PeerProcess.h"

#include <cwchar>

#include "HostRun.h"

namespace {

void appendQuoted(std::wstring& commandLine, const std::wstring& argument) { commandLine += L" \"" + argument + L"\""; }

volatile LONG peerCount = 0;

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::wstring>& arguments) {
    wchar_t readyName[96];
    // Process id and counter keep the names of peers running side by side apart.
    swprintf(readyName, 96, L"Local\\zefr-peer-ready-%lu-%ld", GetCurrentProcessId(), InterlockedIncrement(&peerCount));
    HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, readyName);
    std::wstring commandLine = L"\"" + programBesideThisOne(L"zefr_test_peer.exe") + L"\"";
    appendQuoted(commandLine, L"--ready");
    appendQuoted(commandLine, readyName);
    for (const std::wstring& argument : arguments) appendQuoted(commandLine, argument);

    job_ = CreateJobObjectW(nullptr, nullptr);
    if (job_) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write to the command line, so it gets a modifiable copy.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                       &info)) {
        if (job_) AssignProcessToJobObject(job_, info.hProcess);
        ResumeThread(info.hThread);
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        processId_ = info.dwProcessId;
        // Waiting for the process too ends the wait early if the peer exits first.
        HANDLE objects[2] = {readyEvent, process_};
        ready_ = readyEvent && WaitForMultipleObjects(2, objects, FALSE, 60000) == WAIT_OBJECT_0;
    }
    if (readyEvent) CloseHandle(readyEvent);
}

PeerProcess::~PeerProcess() {
    kill();
    if (process_) CloseHandle(process_);
    if (job_) CloseHandle(job_);
}

void PeerProcess::kill() {
    if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 1);
        // Termination is asynchronous; this waits until the peer is really gone.
        WaitForSingleObject(process_, 30000);
    }
}
