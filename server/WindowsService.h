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

#include <windows.h>

#include <string>
#include <vector>

#include "server/ServerOptions.h"

namespace ZEFR::server {

constexpr const wchar_t ServiceName[] = L"zefrCrashServer";

// The longest a stop of the service takes from the service manager's stop
// or shutdown control: the dumps in progress (CrashServer::StopMilliseconds),
// the uploads in progress (StopUploadsMilliseconds), then what the log still
// holds (ServerLog::FinishMilliseconds). While it lasts the service manager
// is given a new checkpoint every StopCheckpointMilliseconds, each with a
// wait hint of StopWaitHintMilliseconds. Past it the service reports itself
// stopped with ExitStopBoundPassed and its process ends: an upload cut so
// stays queued on disk for the next start.
constexpr DWORD StopUploadsMilliseconds = 10000;
constexpr DWORD ServiceStopMilliseconds = 20000 + StopUploadsMilliseconds + 5000;
constexpr DWORD StopCheckpointMilliseconds = 1000;
constexpr DWORD StopWaitHintMilliseconds = 3 * StopCheckpointMilliseconds;
// The service's exit code when its stop outlived ServiceStopMilliseconds.
constexpr int ExitStopBoundPassed = 8;
// The argument the service manager starts the program with.
constexpr const wchar_t ServiceArgument[] = L"--service";

// Both return an exit code of the program and print what they did. The
// install refuses (ExitUsage) options that name a folder the service could
// not use (serviceFolderProblems) and then changes nothing.
int installService(const std::vector<std::wstring>& serverArguments, const ServerOptions& options);
int uninstallService();

// What the service, running as LocalSystem, could not use among the folders
// that the options name: the log file's folder (and the file, where it
// exists) and each dump root. One line each, naming the option, the path and
// why; none when all can be used. Refused: a path that is not absolute (the
// service would take it from its own working folder), a device path, a
// network path (LocalSystem reaches it as the computer's account), a drive
// that does not exist, a network drive or a subst drive (both belong to the
// sign-in that made them), a folder that does not exist, a file where a
// folder is named (or a folder where the log file is), a read-only log file,
// and a folder in which a file cannot be created (tried with a file that
// goes when it is closed). Nothing on the network is touched.
std::vector<std::wstring> serviceFolderProblems(const ServerOptions& options);

// Runs the server under the service manager until it is stopped; the
// options are those of the service's command line.
int runAsService(const ServerOptions& options);

}  // namespace ZEFR::server
