// zefrCrashServer.exe: writes the minidumps of processes protected by
// zefrInterface.dll that register with it. Started with --write-dump it is
// one of its own dump writers instead.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/CrashServer.h"
#include "server/ServerOptions.h"
#include "server/StandardInput.h"
#include "server/WriterProcess.h"

namespace {

using ZEFR::server::CrashServer;
using ZEFR::server::StopReason;

CrashServer* runningServer = nullptr;
// Set once the server has ended and its log is out; never closed.
HANDLE serverEnded = nullptr;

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
        if (serverEnded != nullptr)
            WaitForSingleObject(serverEnded,
                                CrashServer::StopMilliseconds + ZEFR::server::ServerLog::FinishMilliseconds);
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == ZEFR::server::WriterArgument)
        return ZEFR::server::writerMain(std::vector<std::wstring>(arguments.begin() + 1, arguments.end()));

    ZEFR::server::ParsedOptions parsed = ZEFR::server::parseServerOptions(arguments);
    if (!parsed.ok) {
        fprintf(stderr, "zefrCrashServer: %ls\n\n%s", parsed.error.c_str(), ZEFR::server::serverUsageText());
        return ZEFR::server::ExitUsage;
    }
    if (parsed.options.help) {
        fputs(ZEFR::server::serverUsageText(), stdout);
        return ZEFR::server::ExitClean;
    }

    ZEFR::server::ServerLog log(parsed.options.quiet);
    CrashServer server(parsed.options, log);
    int started = server.start();
    if (started != ZEFR::server::ExitClean) return started;
    serverEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    runningServer = &server;
    SetConsoleCtrlHandler(&onConsoleControl, TRUE);
    const ZEFR::server::InputKind input = ZEFR::server::classifyInput(GetStdHandle(STD_INPUT_HANDLE));
    const bool reading = ZEFR::server::startCommandReader(server, input);
    log.event("commands input=%s%s", ZEFR::server::describe(input),
              !reading                               ? " (none read: serves until stopped)"
              : ZEFR::server::endOfInputStops(input) ? " (its end stops the server)"
                                                     : "");
    int result = server.run();
    runningServer = nullptr;
    // What the log and the answers still hold goes out, within a bound.
    log.finish(ZEFR::server::ServerLog::FinishMilliseconds);
    if (serverEnded != nullptr) SetEvent(serverEnded);
    // The command reader may still wait for input: end without waiting for it.
    ExitProcess(static_cast<UINT>(result));
}
