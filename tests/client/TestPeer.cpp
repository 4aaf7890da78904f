#include "TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "HostRun.h"

namespace {

void appendQuoted(std::wstring& commandLine, const std::wstring& argument)
{
    commandLine += L" \"";
    commandLine += argument;
    commandLine += L"\"";
}

volatile LONG peerCount = 0;

}  // namespace

std::wstring privatePipeName(const wchar_t* role)
{
    static volatile LONG counter = 0;
    wchar_t name[128];
    swprintf(name, 128, L"\\\\.\\pipe\\ZEFRCrashServices\\test-%lu-%ld-%ls", GetCurrentProcessId(),
             InterlockedIncrement(&counter), role);
    return name;
}

TestPeer::TestPeer(const std::vector<std::wstring>& pipes, const std::vector<std::wstring>& script)
{
    wchar_t readyName[96];
    swprintf(readyName, 96, L"Local\\zefr-peer-ready-%lu-%ld", GetCurrentProcessId(),
             InterlockedIncrement(&peerCount));
    HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, readyName);
    std::wstring commandLine = L"\"" + programBesideThisOne(L"zefr_test_peer.exe") + L"\"";
    for (const std::wstring& pipe : pipes) {
        appendQuoted(commandLine, L"--pipe");
        appendQuoted(commandLine, pipe);
    }
    appendQuoted(commandLine, L"--ready");
    appendQuoted(commandLine, readyName);
    appendQuoted(commandLine, L"--record");
    appendQuoted(commandLine, records_.path());
    for (const std::wstring& argument : script)
        appendQuoted(commandLine, argument);

    // In a job that ends it with this process, so that no peer outlives a
    // test that failed half-way.
    job_ = CreateJobObjectW(nullptr, nullptr);
    if (job_) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &info)) {
        ADD_FAILURE() << "cannot start zefr_test_peer.exe: " << GetLastError();
        if (readyEvent)
            CloseHandle(readyEvent);
        return;
    }
    if (job_)
        AssignProcessToJobObject(job_, info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    processId_ = info.dwProcessId;
    HANDLE objects[2] = {readyEvent, process_};
    ready_ = WaitForMultipleObjects(2, objects, FALSE, 60000) == WAIT_OBJECT_0;
    CloseHandle(readyEvent);
    EXPECT_TRUE(ready_) << "the test peer did not start listening";
}

TestPeer::~TestPeer()
{
    kill();
    if (process_)
        CloseHandle(process_);
    if (job_)
        CloseHandle(job_);
}

void TestPeer::kill()
{
    if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 30000);
    }
}

bool TestPeer::hasRecord(const std::wstring& name) const
{
    return GetFileAttributesW((records_.path() + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<unsigned char> TestPeer::waitForRecord(const std::wstring& name, DWORD timeoutMs) const
{
    std::wstring path = records_.path() + L"\\" + name;
    ULONGLONG start = GetTickCount64();
    for (;;) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            std::vector<unsigned char> bytes(GetFileSize(file, nullptr));
            DWORD read = 0;
            if (!bytes.empty())
                ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
            CloseHandle(file);
            bytes.resize(read);
            return bytes;
        }
        if (elapsedSince(start) > timeoutMs)
            return {};
        Sleep(20);  // polls: the peer writes its records on its own schedule
    }
}

std::vector<std::wstring> TestPeer::records(const std::wstring& prefix) const
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((records_.path() + L"\\" + prefix + L"*.bin").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}
