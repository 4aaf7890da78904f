// zefrCrashServer.exe: writes the minidumps of processes protected by
// zefrInterface.dll that register with it. Started with --write-dump it is
// one of its own dump writers instead.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/CrashServer.h"
#include "server/ServerOptions.h"
#include "server/WriterProcess.h"

namespace {

ZEFR::server::CrashServer* runningServer = nullptr;

BOOL WINAPI onConsoleControl(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        if (runningServer != nullptr) runningServer->postQuit();
        return TRUE;
    }
    return FALSE;
}

// Reads commands, one a line, until the input ends.
DWORD WINAPI readCommands(void*) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char buffer[512];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input, buffer, sizeof(buffer), &got, nullptr) || got == 0) break;
        pending.append(buffer, got);
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            runningServer->postCommand(line);
        }
        if (pending.size() > 4096) pending.clear();  // not a command
    }
    if (!pending.empty()) runningServer->postCommand(pending);
    runningServer->postEndOfInput();
    return 0;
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
    ZEFR::server::CrashServer server(parsed.options, log);
    int started = server.start();
    if (started != ZEFR::server::ExitClean) return started;
    runningServer = &server;
    SetConsoleCtrlHandler(&onConsoleControl, TRUE);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input != nullptr && input != INVALID_HANDLE_VALUE) {
        HANDLE reader = CreateThread(nullptr, 0, &readCommands, nullptr, 0, nullptr);
        if (reader != nullptr) CloseHandle(reader);
    }
    int result = server.run();
    SetConsoleCtrlHandler(&onConsoleControl, FALSE);
    runningServer = nullptr;
    // What the log and the answers still hold goes out, within a bound.
    log.finish(ZEFR::server::ServerLog::FinishMilliseconds);
    // The command reader may still wait for input: end without waiting for it.
    ExitProcess(static_cast<UINT>(result));
}
