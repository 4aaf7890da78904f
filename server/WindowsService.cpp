/*
 * Registers, removes and runs the server as a Windows service. When serving, runAsService() stores
 * the options and enters the dispatcher, which calls serviceMain(); that calls serve() with hooks
 * that turn its progress into service states and event log entries. Stop controls arrive on
 * another thread and reach the server through a pointer that, like the reported status, is guarded
 * by one lock. The pointer is set only while the server can take a stop, and the exit code travels
 * back through a global once the dispatcher returns.
 */
#include "server/WindowsService.h"

#include <windows.h>

#include <cstdio>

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
        // Widened byte by byte without a code page, which leaves ASCII text as it is.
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
    // An empty argument must be quoted too, or it would vanish from the command line. C:\logs
    // holds no blank or quote and is returned unchanged.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring text = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: there each is doubled and one more escapes
        // the quote, so \" becomes \\\". Before another character they are written as counted.
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    return text + L"\"";
}

void printError(const char* what, DWORD error) { fprintf(stderr, "zefrCrashServer: %s (error %lu)\n", what, error); }

// What the service manager is told, from the dispatcher's thread and the
// server's.
using velmor::lumo::osdep::CriticalSection;
using velmor::lumo::osdep::CriticalSectionLock;

SERVICE_STATUS_HANDLE statusHandle = nullptr;  // set before the first control can come
CriticalSection statusLock;
SERVICE_STATUS status LUMO_GUARDED_BY(statusLock) = {};
CrashServer* serviceServer LUMO_GUARDED_BY(statusLock) = nullptr;
// Filled before the dispatcher starts and only read after that, so it needs no lock.
ServerOptions serviceOptions;
// Written by serviceMain() and read by runAsService() after the dispatcher has returned.
int serviceResult = ExitClean;

// Builds and sends the whole status under the lock, so reports from the two threads cannot mix
// their fields. A program exit code other than 0 goes into the service-specific field: 3 is
// reported as ERROR_SERVICE_SPECIFIC_ERROR with 3 beside it.
void setStatus(DWORD state, DWORD waitHint = 0, DWORD exitCode = 0) {
    CriticalSectionLock hold(statusLock);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Stop and shutdown are accepted only while running, so the manager sends neither before the
    // server is there to take it.
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
    status.dwWaitHint = waitHint;
    // A pending state must show a rising checkpoint to count as progress; a settled state reports
    // 0.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        ++status.dwCheckPoint;
    else
        status.dwCheckPoint = 0;
    if (statusHandle != nullptr) SetServiceStatus(statusHandle, &status);
}

// Waits for a control handler that is posting, so after setServer(nullptr) no handler still uses
// the server and serve() may destroy it.
void setServer(CrashServer* server) {
    CriticalSectionLock hold(statusLock);
    serviceServer = server;
}

DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        {
            // Held across the post, not just the read of the pointer, to keep the server alive
            // until the post is done. The block ends before setStatus() takes the same lock.
            CriticalSectionLock hold(statusLock);
            if (serviceServer != nullptr)
                serviceServer->postStop(control == SERVICE_CONTROL_STOP ? StopReason::ServiceStop
                                                                        : StopReason::SystemShutdown);
        }
        // The hint covers the server's stop bound and the log's, since the handler returns long
        // before either may be over.
        setStatus(SERVICE_STOP_PENDING, CrashServer::StopMilliseconds + ServerLog::FinishMilliseconds);
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
    statusHandle = RegisterServiceCtrlHandlerExW(ServiceName, &onServiceControl, nullptr);
    if (statusHandle == nullptr) return;
    // Tells the manager to allow 10 s for the start before it takes the service for hung.
    setStatus(SERVICE_START_PENDING, 10000);
    EventSource events;
    ServeHooks hooks;
    // Without the console part serve() installs no console handler and reads no standard input;
    // stops come from the service manager or the server's own commands.
    hooks.console = false;
    hooks.started = [](CrashServer& server) {
        // The pointer is set before RUNNING is reported, because that report is what lets stop
        // controls in.
        setServer(&server);
        setStatus(SERVICE_RUNNING);
    };
    hooks.stopping = [] {
        setServer(nullptr);
        setStatus(SERVICE_STOP_PENDING, ServerLog::FinishMilliseconds);
    };
    hooks.report = [&events](bool failure, const std::string& text) { events.report(failure, text); };
    // Blocks for the server's whole life. The result is stored before STOPPED is reported, as the
    // dispatcher may return to runAsService() from then on.
    serviceResult = serve(serviceOptions, hooks);
    setStatus(SERVICE_STOPPED, 0, static_cast<DWORD>(serviceResult));
}

}  // namespace

int installService(const std::vector<std::wstring>& serverArguments) {
    wchar_t path[MAX_PATH * 2];
    DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof(path) / sizeof(path[0])));
    // A path that does not fit is cut off and returns the full buffer size, so that length is
    // refused as well as 0.
    if (length == 0 || length >= sizeof(path) / sizeof(path[0])) {
        printError("the program's own path is unknown", GetLastError());
        return ExitStartFailed;
    }
    // The program's path comes first, then the service argument, then the server's options, each
    // quoted on its own so that blanks in a path do not split it.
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
    // In seconds, while the delays above are in milliseconds. The first two failures within the
    // period wait 5 s, the third and later ones 60 s, as the last action repeats.
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    // The service exists by now, so a failure here is printed but the installation still counts as
    // done.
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
    // Asks only for what follows: sending the stop, polling the state and deleting.
    ServiceHandle service(OpenServiceW(manager.get(), ServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        printError(GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? "the service is not installed"
                                                                  : "the service cannot be opened",
                   GetLastError());
        return ExitStartFailed;
    }
    SERVICE_STATUS current = {};
    // Fails for a service that is not running, which then goes straight to the deletion.
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &current)) {
        // The server's own stop bound, and a little more.
        const ULONGLONG end = GetTickCount64() + CrashServer::StopMilliseconds + ServerLog::FinishMilliseconds + 5000;
        while (QueryServiceStatus(service.get(), &current) && current.dwCurrentState != SERVICE_STOPPED &&
               GetTickCount64() < end)
            Sleep(200);
    }
    // Tried even when the wait ran out: Windows marks the service and removes it once it has
    // stopped and its open handles are closed.
    if (!DeleteService(service.get())) {
        printError("the service cannot be removed", GetLastError());
        return ExitStartFailed;
    }
    printf("removed service %ls\n", ServiceName);
    return ExitClean;
}

// The dispatcher takes over the calling thread until the service has stopped. Started from a
// console instead, it fails at once and the server never runs.
int runAsService(const ServerOptions& options) {
    serviceOptions = options;
    wchar_t name[] = L"zefrCrashServer";
    // The table ends with an empty entry, which the dispatcher needs to find its end.
    SERVICE_TABLE_ENTRYW table[] = {{name, &serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        printError("not started by the service manager", GetLastError());
        return ExitStartFailed;
    }
    return serviceResult;
}

}  // namespace ZEFR::server
