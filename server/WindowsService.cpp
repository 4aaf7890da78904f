/*
 * Registers the server with the service manager, removes it again, and runs it there. Installing
 * tests the folders in the options before it registers anything, then keeps the options on the
 * service's command line. In a service run, runAsService() hands serviceMain() to the dispatcher,
 * and serviceMain() calls serve(), whose hooks publish the server and its state.
 * onServiceControl() posts a stop to that server and wakes StopProgress, whose thread reports
 * until serve() is done or the time bound ends the process. The status and the pointers to the
 * server and the stop progress are shared under statusLock.
 */
#include "server/WindowsService.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>

#include "server/CrashServer.h"
#include "server/Serving.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

namespace {

// A service manager handle, closed with CloseServiceHandle.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ~ServiceHandle() {
        if (handle_ != nullptr) CloseServiceHandle(handle_);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// An event source of the Windows event log, deregistered at the end.
class EventSource {
public:
    EventSource() : source_(RegisterEventSourceW(nullptr, ServiceName)) {}
    ~EventSource() {
        if (source_ != nullptr) DeregisterEventSource(source_);
    }
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;
    void report(bool failure, const std::string& text) {
        if (source_ == nullptr) return;
        std::wstring wide(text.begin(), text.end());
        const wchar_t* strings[1] = {wide.c_str()};
        ReportEventW(source_, failure ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, failure ? 2 : 1, nullptr, 1,
                     0, strings, nullptr);
    }

private:
    HANDLE source_;
};

// Quoted as CommandLineToArgvW and the C runtime undo it.
std::wstring quoted(const std::wstring& argument) {
    // An empty argument still needs its quotes, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring text = L"\"";
    // Backslashes are held back until the next character is known, because they are special only
    // before a quote. Before an ordinary character they go out unchanged; before a quote they are
    // doubled and one more escapes it, so \" becomes \\\".
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    return text + L"\"";
}

void printError(const char* what, DWORD error) { fprintf(stderr, "zefrCrashServer: %s (error %lu)\n", what, error); }

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Why the service, as LocalSystem, could not use a path of this form, before
// anything on its drive is touched (a network path is refused without
// reaching the network); empty when it could.
std::wstring pathFormProblem(const std::wstring& path) {
    // Two leading separators mean a device path, such as \\?\X:\logs, or a network path, such as
    // \\server\share. Both are told from the characters alone.
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        if (path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') && isSeparator(path[3]))
            return L"is a device path: give a plain one, X:\\...";
        return L"is on the network: the service would reach it as the computer's account, not as you; give a "
               L"folder on a local drive";
    }
    const bool letter =
        path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    // X:logs has a letter and a colon but no separator after them, so it is refused as well: it
    // depends on the current folder of that drive.
    if (!letter || path[1] != L':' || !isSeparator(path[2]))
        return L"is not an absolute path: the service would take it from its own working folder; give X:\\...";
    const wchar_t root[] = {path[0], L':', L'\\', L'\0'};
    switch (GetDriveTypeW(root)) {
    case DRIVE_UNKNOWN:
    case DRIVE_NO_ROOT_DIR: return std::wstring(L"is on drive ") + path[0] + L":, which does not exist";
    case DRIVE_REMOTE:
        return std::wstring(L"is on drive ") + path[0] +
               L":, a network drive mapped for your sign-in only: the service does not see it";
    default: break;
    }
    // A drive made with subst maps to another path, for the sign-in that made it.
    const wchar_t device[] = {path[0], L':', L'\0'};
    wchar_t target[MAX_PATH] = {};
    if (QueryDosDeviceW(device, target, MAX_PATH) != 0 && wcsncmp(target, L"\\??\\", 4) == 0)
        return std::wstring(L"is on drive ") + path[0] +
               L":, made with subst for your sign-in only: the service does not see it";
    return std::wstring();
}

std::wstring errorText(DWORD error) { return L"error " + std::to_wstring(error); }

// Why the service could not write into the folder (checked here with the
// installing administrator's rights, which LocalSystem has too on a local
// drive); empty when it could.
std::wstring folderProblem(const std::wstring& folder) {
    // The form comes first because the calls below touch the drive. Passing it also means at least
    // three characters, so probe.back() has something to read.
    std::wstring problem = pathFormProblem(folder);
    if (!problem.empty()) return problem;
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return L"does not exist: create it first (mkdir \"" + folder + L"\")";
        return L"cannot be read (" + errorText(error) + L")";
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return L"is a file, not a folder";
    // A file that goes when it is closed, under a name no one else uses.
    std::wstring probe = folder;
    if (!isSeparator(probe.back())) probe += L'\\';
    probe += L".zefr-install-check-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(GetTickCount64()) + L".tmp";
    // CREATE_NEW fails rather than open a file that already has this name, and the probe is
    // deleted when its handle closes on return.
    velmor::lumo::osdep::UniqueHandle written(
        CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!written) return L"cannot be written (" + errorText(GetLastError()) + L")";
    return std::wstring();
}

// Checks the folder first, then the file if it is there. A log file that does not exist yet is no
// problem, since the folder has just taken a new file.
std::wstring logFileProblem(const std::wstring& path) {
    std::wstring problem = pathFormProblem(path);
    if (!problem.empty()) return problem;
    if (isSeparator(path.back())) return L"names a folder, not a file";
    size_t last = path.size() - 1;
    while (!isSeparator(path[last])) --last;  // the separator after X: at least
    // The folder loses its last separator except at a drive's root: X:\logs\a.log has last 7 and
    // gives X:\logs, while X:\a.log has last 2 and gives X:\, since X: alone would not pass as
    // absolute.
    const std::wstring folder = path.substr(0, last == 2 ? 3 : last);
    problem = folderProblem(folder);
    if (!problem.empty()) return L"its folder " + folder + L" " + problem;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return L"is a folder, not a file";
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return L"is read-only";
    }
    return std::wstring();
}

// What the service manager is told, from the dispatcher's thread and the
// server's.
using velmor::lumo::osdep::CriticalSection;
using velmor::lumo::osdep::CriticalSectionLock;

// The header writes two of the steps as plain numbers, 20000 + 10000 + 5000 = 35000 ms, so the
// build must fail when a step's constant changes without the sum.
static_assert(ServiceStopMilliseconds ==
                  CrashServer::StopMilliseconds + StopUploadsMilliseconds + ServerLog::FinishMilliseconds,
              "the service's stop bound is the sum of its steps");

SERVICE_STATUS_HANDLE statusHandle = nullptr;  // set before the first control can come
CriticalSection statusLock;
SERVICE_STATUS status LUMO_GUARDED_BY(statusLock) = {};
CrashServer* serviceServer LUMO_GUARDED_BY(statusLock) = nullptr;
ServerOptions serviceOptions;
// Written before SERVICE_STOPPED is reported, since that report lets the dispatcher return and
// runAsService() read it.
int serviceResult = ExitClean;

// Fills and sends the status under one lock, so that reports from different threads go out one at
// a time, with their checkpoints in the order sent.
void setStatus(DWORD state, DWORD waitHint = 0, DWORD exitCode = 0) {
    CriticalSectionLock hold(statusLock);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Stop and shutdown are accepted only in the running state, which the started hook reports
    // after it has published the server.
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // A nonzero exit code travels in the service-specific field, which counts only when the Win32
    // code is ERROR_SERVICE_SPECIFIC_ERROR.
    status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
    status.dwWaitHint = waitHint;
    // In a pending state the service manager looks for a rising checkpoint as the sign of
    // progress; in the other states it is zero.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        ++status.dwCheckPoint;
    else
        status.dwCheckPoint = 0;
    if (statusHandle != nullptr) SetServiceStatus(statusHandle, &status);
}

// Reports the stop's progress to the service manager from its own thread,
// since the server's thread is busy finishing dumps and uploads: a new
// checkpoint every StopCheckpointMilliseconds from the stop's request until
// serve() returns, and past ServiceStopMilliseconds the end of the process.
class StopProgress {
public:
    StopProgress()
        : requested_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          served_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (requested_ && served_) thread_.reset(CreateThread(nullptr, 0, &StopProgress::run, this, 0, nullptr));
    }
    ~StopProgress() {
        // The thread uses this object's events and onBoundPassed, so the destructor must not
        // return before the thread has ended.
        if (served_) SetEvent(served_.get());
        // The thread waits at most one checkpoint for the event just set.
        if (thread_) WaitForSingleObject(thread_.get(), INFINITE);
    }
    StopProgress(const StopProgress&) = delete;
    StopProgress& operator=(const StopProgress&) = delete;

    // From the control handler or the server's thread; the first call counts.
    void requested() {
        if (requested_) SetEvent(requested_.get());
    }
    // The event log line written when the bound passes.
    std::function<void(const std::string&)> onBoundPassed;

private:
    static DWORD WINAPI run(void* self) {
        static_cast<StopProgress*>(self)->watch();
        return 0;
    }
    void watch() {
        // served_ comes first because the wait returns the lowest signaled index: when both are
        // set, serve() is already done and no progress needs reporting.
        HANDLE both[2] = {served_.get(), requested_.get()};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
        const ULONGLONG end = GetTickCount64() + ServiceStopMilliseconds;
        // Each timeout is one checkpoint after 1000 ms, well inside the 3000 ms wait hint; after
        // about 35 of them the bound has passed.
        while (WaitForSingleObject(served_.get(), StopCheckpointMilliseconds) == WAIT_TIMEOUT) {
            if (GetTickCount64() < end) {
                setStatus(SERVICE_STOP_PENDING, StopWaitHintMilliseconds);
                continue;
            }
            if (onBoundPassed)
                onBoundPassed("stop-bound-passed bound-ms=" + std::to_string(ServiceStopMilliseconds) +
                              " (what was still uploading stays queued)");
            // The stopped state is reported first, because nothing can be reported after
            // TerminateProcess(). That call runs no destructors, so a stuck server thread cannot
            // hold it up.
            setStatus(SERVICE_STOPPED, 0, ExitStopBoundPassed);
            TerminateProcess(GetCurrentProcess(), ExitStopBoundPassed);
        }
    }

    velmor::lumo::osdep::UniqueHandle requested_;
    velmor::lumo::osdep::UniqueHandle served_;
    velmor::lumo::osdep::UniqueHandle thread_;
};

StopProgress* stopProgress LUMO_GUARDED_BY(statusLock) = nullptr;  // set before the first control can come

void setServer(CrashServer* server) {
    CriticalSectionLock hold(statusLock);
    serviceServer = server;
}

DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        {
            // The lock is held across the post. The stopping hook clears serviceServer under the
            // same lock, so the server cannot begin to end in the middle of a post.
            CriticalSectionLock hold(statusLock);
            if (serviceServer != nullptr)
                serviceServer->postStop(control == SERVICE_CONTROL_STOP ? StopReason::ServiceStop
                                                                        : StopReason::SystemShutdown);
        }
        setStatus(SERVICE_STOP_PENDING, StopWaitHintMilliseconds);
        CriticalSectionLock hold(statusLock);
        if (stopProgress != nullptr) stopProgress->requested();
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
    // The order of these two matters: locals are destroyed in reverse, so progress waits for its
    // thread while events, which onBoundPassed uses, still exists.
    EventSource events;
    StopProgress progress;
    progress.onBoundPassed = [&events](const std::string& text) { events.report(true, text); };
    {
        CriticalSectionLock hold(statusLock);
        stopProgress = &progress;
    }
    statusHandle = RegisterServiceCtrlHandlerExW(ServiceName, &onServiceControl, nullptr);
    if (statusHandle == nullptr) return;
    setStatus(SERVICE_START_PENDING, 10000);
    ServeHooks hooks;
    hooks.console = false;
    hooks.started = [](CrashServer& server) {
        // Published before the running state is reported, because that report lets stop controls
        // in and they must find a server to post to.
        setServer(&server);
        setStatus(SERVICE_RUNNING);
    };
    hooks.stopping = [&progress] {
        setServer(nullptr);
        setStatus(SERVICE_STOP_PENDING, StopWaitHintMilliseconds);
        // A stop from elsewhere (the control channel) is bounded the same way.
        progress.requested();
    };
    hooks.report = [&events](bool failure, const std::string& text) { events.report(failure, text); };
    serviceResult = serve(serviceOptions, hooks);
    setStatus(SERVICE_STOPPED, 0, static_cast<DWORD>(serviceResult));
    // Controls that come now find no stop to report.
    CriticalSectionLock hold(statusLock);
    stopProgress = nullptr;
}

}  // namespace

std::vector<std::wstring> serviceFolderProblems(const ServerOptions& options) {
    std::vector<std::wstring> problems;
    if (!options.logFile.empty()) {
        const std::wstring problem = logFileProblem(options.logFile);
        if (!problem.empty()) problems.push_back(L"--log " + options.logFile + L": " + problem);
    }
    for (const std::wstring& root : options.dumpRoots) {
        // A drive's root is kept as X: among the normalized roots.
        const std::wstring folder = root.size() == 2 && root[1] == L':' ? root + L"\\" : root;
        // A bare X: would fail the absolute path test, which needs three characters, so the
        // completed folder is checked and named.
        const std::wstring problem = folderProblem(folder);
        if (!problem.empty()) problems.push_back(L"--dump-root " + folder + L": " + problem);
    }
    return problems;
}

int installService(const std::vector<std::wstring>& serverArguments, const ServerOptions& options) {
    const std::vector<std::wstring> problems = serviceFolderProblems(options);
    if (!problems.empty()) {
        for (const std::wstring& problem : problems) fprintf(stderr, "zefrCrashServer: %ls\n", problem.c_str());
        fprintf(stderr, "zefrCrashServer: the service is not installed\n");
        return ExitUsage;
    }
    wchar_t path[MAX_PATH * 2];
    DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof(path) / sizeof(path[0])));
    // A path cut to fit returns the full buffer size, 520 characters, so that length counts as a
    // failure too.
    if (length == 0 || length >= sizeof(path) / sizeof(path[0])) {
        printError("the program's own path is unknown", GetLastError());
        return ExitStartFailed;
    }
    // The service manager starts the program with this one string, so the path and the options are
    // quoted to come back as the same arguments: "C:\my dir\server.exe" --service, then the
    // options.
    std::wstring commandLine = quoted(std::wstring(path, length)) + L" " + ServiceArgument;
    for (const std::wstring& argument : serverArguments) commandLine += L" " + quoted(argument);
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        printError("the service manager refused (administrators only)", GetLastError());
        return ExitStartFailed;
    }
    // LocalSystem: it serves the processes of every user and session, reads
    // their memory and writes into their directories.
    ServiceHandle service(CreateServiceW(manager.get(), ServiceName, L"zefrInterface crash server", SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                         commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        printError(GetLastError() == ERROR_SERVICE_EXISTS ? "the service is installed already"
                                                          : "the service cannot be created",
                   GetLastError());
        return ExitStartFailed;
    }
    wchar_t description[] = L"Writes the minidumps of crashing processes protected by zefrInterface.dll.";
    SERVICE_DESCRIPTIONW text = {description};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
    // Restarted 5 s after a failure, the count of failures forgotten after a day.
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure = {};
    failure.dwResetPeriod = 24 * 60 * 60;
    // Failures past the third repeat the last action, a restart after 60 s. The reset period above
    // is in seconds, the delays in milliseconds.
    failure.cActions = 3;
    failure.lpsaActions = actions;
    // A failure here is only printed: the service is registered by now, and the result stays
    // ExitClean.
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        printError("the restart after a failure could not be set", GetLastError());
    printf("installed service %ls: %ls\n", ServiceName, commandLine.c_str());
    return ExitClean;
}

int uninstallService() {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        printError("the service manager refused", GetLastError());
        return ExitStartFailed;
    }
    ServiceHandle service(OpenServiceW(manager.get(), ServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        printError(GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? "the service is not installed"
                                                                  : "the service cannot be opened",
                   GetLastError());
        return ExitStartFailed;
    }
    SERVICE_STATUS current = {};
    // Fails when the service is not running, and the wait is then skipped.
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &current)) {
        // The service's own stop bound, and a little more.
        const ULONGLONG end = GetTickCount64() + ServiceStopMilliseconds + 5000;
        // Ends when the service has stopped, when the query fails or after 35000 + 5000 = 40000
        // ms, whichever comes first; the removal is tried in each case.
        while (QueryServiceStatus(service.get(), &current) && current.dwCurrentState != SERVICE_STOPPED &&
               GetTickCount64() < end)
            Sleep(200);
    }
    // Only marks the service for removal: the service manager drops it once it has stopped and the
    // open handles to it are closed.
    if (!DeleteService(service.get())) {
        printError("the service cannot be removed", GetLastError());
        return ExitStartFailed;
    }
    printf("removed service %ls\n", ServiceName);
    return ExitClean;
}

int runAsService(const ServerOptions& options) {
    serviceOptions = options;
    wchar_t name[] = L"zefrCrashServer";
    SERVICE_TABLE_ENTRYW table[] = {{name, &serviceMain}, {nullptr, nullptr}};
    // Blocks until the service has reported itself stopped. It fails when the program was started
    // from a console and not by the service manager.
    if (!StartServiceCtrlDispatcherW(table)) {
        printError("not started by the service manager", GetLastError());
        return ExitStartFailed;
    }
    return serviceResult;
}

}  // namespace ZEFR::server
