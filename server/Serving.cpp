/*
 * Runs one server from the opening of its log to its exit code. serve() opens the log file if one
 * is named, starts the server, publishes it to the console handler and then stays in run() until a
 * stop is posted. The handler shares two globals with it: the server to post to and an event that
 * tells when the log is out. A failed start is reported and returned before either global is set.
 */
#include "server/Serving.h"

#include <windows.h>

#include <cstdio>
#include <memory>

#include "server/CrashServer.h"
#include "server/RollingLogFile.h"
#include "server/StandardInput.h"

namespace ZEFR::server {

namespace {

// Non-null only from a successful start to the return of run(), so a console event outside that
// span posts nothing.
CrashServer* runningServer = nullptr;
// Set once the server has ended and its log is out; never closed.
HANDLE serverEnded = nullptr;

// Called on a thread the system makes for the event, beside serve(). Returning TRUE for Ctrl+C and
// Ctrl+Break keeps the default handler from ending the process before the server has stopped.
BOOL WINAPI onConsoleControl(DWORD type) {
    CrashServer* server = runningServer;
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (server != nullptr) server->postStop(StopReason::Interrupt);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process when this returns: give the server its
        // bounded end first (the system's own limit may cut it shorter).
        if (server != nullptr)
            server->postStop(type == CTRL_CLOSE_EVENT ? StopReason::ConsoleClosed : StopReason::SystemShutdown);
        // The sum covers both bounded phases after the post: the server's stop, then the log's
        // last output.
        if (serverEnded != nullptr)
            WaitForSingleObject(serverEnded, CrashServer::StopMilliseconds + ServerLog::FinishMilliseconds);
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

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
    // Declared after the log it is given, so it is destroyed before the log.
    CrashServer server(options, log);
    int started = server.start();
    if (started != ExitClean) {
        report(true, "start-failed exit-code=" + std::to_string(started) + " (the log says why)");
        return started;
    }
    // Manual reset, so once set it stays set even for a handler that begins its wait late. It is
    // made before the handler is installed.
    serverEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    runningServer = &server;
    if (hooks.console) {
        SetConsoleCtrlHandler(&onConsoleControl, TRUE);
        const InputKind input = classifyInput(GetStdHandle(STD_INPUT_HANDLE));
        // Also false when the reader thread cannot start; the log line then says that none are
        // read, even for a console or a pipe.
        const bool reading = startCommandReader(server, input);
        log.event("commands input=%s%s", describe(input),
                  !reading                 ? " (none read: serves until stopped)"
                  : endOfInputStops(input) ? " (its end stops the server)"
                                           : "");
    }
    report(false, "started pid=" + std::to_string(GetCurrentProcessId()));
    if (hooks.started) hooks.started(server);
    int result = server.run();
    runningServer = nullptr;
    if (hooks.stopping) hooks.stopping();
    report(false, "stopped exit-code=" + std::to_string(result));
    // What the log and the answers still hold goes out, within a bound.
    log.finish(ServerLog::FinishMilliseconds);
    // Comes last because it releases a waiting console handler, and the system may end the process
    // as soon as that returns.
    if (serverEnded != nullptr) SetEvent(serverEnded);
    return result;
}

}  // namespace ZEFR::server
