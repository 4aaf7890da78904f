// bench_register: zefr_initializeApplication2 with the test peer answering
// at level 7 on the session master pipe (registration, acknowledgement, the
// watcher, the message pipe and the application record as a type-8
// message) against the same call with no server (in-process set-up), in the
// same process. Prints the medians and
//   RATIO register <with server / without>
#include "DirectMinidump.h"
#include "TemporaryDirectory.h"
#include "client/PipeProtocol.h"
#include "zefrInterface.h"

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::wstring besideThisProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path, length);
    return full.substr(0, full.find_last_of(L"\\/") + 1) + name;
}

// The test peer on the session master pipe, ended with this process.
class Peer {
public:
    Peer() {
        DWORD session = 0;
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
        std::wstring pipe = std::wstring(ZEFR::GlobalMasterPipeName) + L"_" + std::to_wstring(session);
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Local\\zefr-bench-register-ready");
        std::wstring commandLine = L"\"" + besideThisProgram(L"zefr_test_peer.exe") + L"\" --pipe \"" + pipe +
                                   L"\" --ready Local\\zefr-bench-register-ready --level 7 --lifetime 300000";
        job_ = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
        line.push_back(L'\0');
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                           &startup, &info)) {
            AssignProcessToJobObject(job_, info.hProcess);
            ResumeThread(info.hThread);
            CloseHandle(info.hThread);
            process_ = info.hProcess;
            id_ = info.dwProcessId;
            HANDLE objects[2] = {ready, process_};
            ready_ = WaitForMultipleObjects(2, objects, FALSE, 60000) == WAIT_OBJECT_0;
        }
        CloseHandle(ready);
    }
    ~Peer() {
        if (process_) {
            TerminateProcess(process_, 0);
            WaitForSingleObject(process_, 30000);
            CloseHandle(process_);
        }
        if (job_) CloseHandle(job_);
    }
    bool ready() const { return ready_; }
    DWORD id() const { return id_; }

private:
    HANDLE job_ = nullptr;
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
    bool ready_ = false;
};

// One initialisation, timed; the handler is cleaned up outside the timing.
// -1 when the outcome is not the expected one.
double timeInitialisation(const std::wstring& directory, DWORD expectedServer) {
    static ZEFR_APPLICATION_INFORMATION information = {};
    wcscpy(information.text32, L"bench_register");
    LONGLONG start = performanceCounter();
    HRESULT result = zefr_initializeApplication2(directory.c_str(), &information, sizeof(information), 0,
                                                 ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER, false, 1);
    double elapsed = elapsedMilliseconds(start, performanceCounter());
    DWORD server = zefr_getServerProcessID();
    zefr_cleanup();
    return result == S_OK && server == expectedServer ? elapsed : -1;
}

bool measure(const char* name, const std::wstring& directory, DWORD expectedServer, std::vector<double>& times) {
    const int repetitions = 7;
    for (int i = -1; i < repetitions; ++i) {
        double elapsed = timeInitialisation(directory, expectedServer);
        if (elapsed < 0) {
            fprintf(stderr, "bench_register: initialisation %s failed\n", name);
            return false;
        }
        if (i < 0) continue;  // the first call loads and prepares more than later ones
        times.push_back(elapsed);
        printf("run %d %s: %.2f ms\n", i + 1, name, elapsed);
    }
    return true;
}

}  // namespace

int main() {
    TemporaryDirectory dumps;
    std::vector<double> without, with;
    if (!measure("without server", dumps.path(), 0, without)) return 1;
    {
        Peer peer;
        if (!peer.ready()) {
            fprintf(stderr, "bench_register: the test peer did not start\n");
            return 1;
        }
        if (!measure("with server", dumps.path(), peer.id(), with)) return 1;
    }
    printf("initialisation, median of %zu: with server at level 7 %.2f ms, without server %.2f ms\n", with.size(),
           median(with), median(without));
    printf("RATIO register %.3f\n", median(with) / median(without));
    return 0;
}
