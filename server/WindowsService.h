// zefrCrashServer.exe as the Windows service "zefrCrashServer": installing
// it (automatic start, restarted after a failure, the server options kept on
// its command line), removing it, and serving under the service manager with
// its stop and shutdown controls. As a service the server also writes its
// start, its stop and its failures to the Windows event log.
//
// Threads: install and uninstall on the calling thread; under the service
// manager the main thread runs the dispatcher, the service's main function
// runs the server on a thread of the dispatcher's, and the control handler
// runs on the dispatcher's thread and only posts to the server's queue.
#pragma once

#include <string>
#include <vector>

#include "server/ServerOptions.h"

namespace ZEFR::server {

constexpr const wchar_t ServiceName[] = L"zefrCrashServer";
// The argument the service manager starts the program with.
constexpr const wchar_t ServiceArgument[] = L"--service";

// Both return an exit code of the program and print what they did.
int installService(const std::vector<std::wstring>& serverArguments);
int uninstallService();

// Runs the server under the service manager until it is stopped; the
// options are those of the service's command line.
int runAsService(const ServerOptions& options);

}  // namespace ZEFR::server
