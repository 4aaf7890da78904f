// zefrCrashServer.exe: writes the minidumps of processes protected by
// zefrInterface.dll that register with it. Started with --write-dump it is
// one of its own dump writers instead; with a control option it asks the
// running server; with --install-service or --uninstall-service it changes
// the Windows service; under the service manager it is the service.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZefrBuildVersion.h"
#include "server/ControlClient.h"
#include "server/ServerOptions.h"
#include "server/Serving.h"
#include "server/WindowsService.h"
#include "server/WriterProcess.h"

namespace {

// DLLs loaded at run time (the writer's dbghelp.dll, what system DLLs load
// later) come from the system folder only: never from this program's
// folder, the current directory or PATH, where anyone who may write there
// could put a DLL of the same name for LocalSystem to run. Before anything
// else runs. Systems without the call (Windows 7 without KB2533623) keep the
// standard search, with the current directory taken out of it.
void searchSystemFolderOnly() {
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto restrict = kernel == nullptr ? nullptr
                                      : reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<void*>(
                                            GetProcAddress(kernel, "SetDefaultDllDirectories")));
    if (restrict == nullptr || !restrict(LOAD_LIBRARY_SEARCH_SYSTEM32)) SetDllDirectoryW(L"");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    searchSystemFolderOnly();
    std::vector<std::wstring> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == ZEFR::server::WriterArgument)
        return ZEFR::server::writerMain(std::vector<std::wstring>(arguments.begin() + 1, arguments.end()));
    if (!arguments.empty() && arguments[0] == L"--uninstall-service") {
        if (arguments.size() != 1) {
            fprintf(stderr, "zefrCrashServer: --uninstall-service takes no other argument\n");
            return ZEFR::server::ExitUsage;
        }
        return ZEFR::server::uninstallService();
    }
    const bool install = !arguments.empty() && arguments[0] == L"--install-service";
    const bool asService = !arguments.empty() && arguments[0] == ZEFR::server::ServiceArgument;
    if (install || asService) arguments.erase(arguments.begin());

    ZEFR::server::ParsedOptions parsed = ZEFR::server::parseServerOptions(arguments);
    if (!parsed.ok) {
        fprintf(stderr, "zefrCrashServer: %ls\n\n%s", parsed.error.c_str(), ZEFR::server::serverUsageText());
        return ZEFR::server::ExitUsage;
    }
    if (parsed.options.help) {
        fputs(ZEFR::server::serverUsageText(), stdout);
        return ZEFR::server::ExitClean;
    }
    if (parsed.options.version) {
        printf("zefrCrashServer %s\n", ZEFR_BUILD_VERSION_TEXT);
        return ZEFR::server::ExitClean;
    }
    if (!parsed.options.controlCommand.empty()) {
        if (install || asService) {
            fprintf(stderr, "zefrCrashServer: a control command is not a server option\n");
            return ZEFR::server::ExitUsage;
        }
        return ZEFR::server::runControlCommand(parsed.options.controlCommand, parsed.options);
    }
    if (install) return ZEFR::server::installService(arguments, parsed.options);
    if (asService) return ZEFR::server::runAsService(parsed.options);
    int result = ZEFR::server::serve(parsed.options, ZEFR::server::ServeHooks());
    // The command reader may still wait for input: end without waiting for it.
    ExitProcess(static_cast<UINT>(result));
}
