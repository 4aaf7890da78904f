#include "server/Serving.h"

#include <windows.h>

#include <cstdio>
#include <memory>

#include "server/CrashServer.h"
#include "server/RollingLogFile.h"
#include "server/StandardInput.h"

namespace ZEFR::server {

using velmor::lumo::osdep::CriticalSectionLock;

namespace {

BOOL WINAPI onConsoleControl(DWORD type) {
    RunningServer& running = RunningServer::instance();
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: running.postStop(StopReason::Interrupt); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process when this returns: give the server its
        // bounded end first (the system's own limit may cut it shorter).
        running.postStop(type == CTRL_CLOSE_EVENT ? StopReason::ConsoleClosed : StopReason::SystemShutdown);
        running.waitForEnd(CrashServer::StopMilliseconds + ServerLog::FinishMilliseconds);
        return TRUE;
    default: return FALSE;
    }
}

// The server attached for as long as this lives, on every way out of serve().
class Attachment {
public:
    Attachment(RunningServer& running, CrashServer& server) : running_(running) { running_.attach(server); }
    ~Attachment() { running_.detach(); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

private:
    RunningServer& running_;
};

}  // namespace

RunningServer& RunningServer::instance() {
    static RunningServer* const running = new RunningServer();
    return *running;
}

void RunningServer::attach(CrashServer& server) {
    CriticalSectionLock hold(lock_);
    server_ = &server;
    if (!ended_)
        ended_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    else
        ResetEvent(ended_.get());
}

void RunningServer::detach() {
    CriticalSectionLock hold(lock_);
    server_ = nullptr;
}

bool RunningServer::postStop(StopReason reason) {
    CriticalSectionLock hold(lock_);
    if (server_ == nullptr) return false;
    server_->postStop(reason);
    return true;
}

bool RunningServer::postCommand(const std::string& line) {
    CriticalSectionLock hold(lock_);
    if (server_ == nullptr) return false;
    server_->postCommand(line);
    return true;
}

bool RunningServer::postEndOfInput() {
    CriticalSectionLock hold(lock_);
    if (server_ == nullptr) return false;
    server_->postEndOfInput();
    return true;
}

void RunningServer::markEnded() {
    CriticalSectionLock hold(lock_);
    if (ended_) SetEvent(ended_.get());
}

void RunningServer::waitForEnd(DWORD milliseconds) {
    HANDLE ended = nullptr;
    {
        CriticalSectionLock hold(lock_);
        ended = ended_.get();
    }
    if (ended != nullptr) WaitForSingleObject(ended, milliseconds);
}

int serve(const ServerOptions& options, const ServeHooks& hooks) {
    auto report = [&hooks](bool failure, const std::string& text) {
        if (hooks.report) hooks.report(failure, text);
    };
    std::shared_ptr<RollingLogFile> logFile;
    if (!options.logFile.empty()) {
        logFile = std::make_shared<RollingLogFile>(options.logFile, options.logFileLimitBytes);
        if (!logFile->open()) {
            char text[200];
            snprintf(text, sizeof(text), "start-failed reason=the log file cannot be written error=%lu",
                     GetLastError());
            fprintf(stderr, "zefrCrashServer: %s\n", text);
            report(true, text);
            return ExitStartFailed;
        }
    }
    ServerLog log(options.quiet, logFile);
    CrashServer server(options, log);
    int started = server.start();
    if (started != ExitClean) {
        report(true, "start-failed exit-code=" + std::to_string(started) + " (the log says why)");
        return started;
    }
    RunningServer& running = RunningServer::instance();
    Attachment attachment(running, server);
    if (hooks.console) {
        SetConsoleCtrlHandler(&onConsoleControl, TRUE);
        const InputKind input = classifyInput(GetStdHandle(STD_INPUT_HANDLE));
        const bool reading = startCommandReader(running, input);
        log.event("commands input=%s%s", describe(input),
                  !reading                 ? " (none read: serves until stopped)"
                  : endOfInputStops(input) ? " (its end stops the server)"
                                           : "");
    }
    report(false, "started pid=" + std::to_string(GetCurrentProcessId()));
    if (hooks.started) hooks.started(server);
    int result = server.run();
    // From here on nothing from outside reaches the server, which goes at
    // the end of this function.
    running.detach();
    if (hooks.stopping) hooks.stopping();
    report(false, "stopped exit-code=" + std::to_string(result));
    // What the log and the answers still hold goes out, within a bound.
    log.finish(ServerLog::FinishMilliseconds);
    running.markEnded();
    return result;
}

}  // namespace ZEFR::server
