// The crash server: one thread takes notifications from a queue (an I/O
// completion port used only as a queue) and hands each to its owner: master
// pipe I/O to the MasterPipeRegistrar, a client's waits and message-pipe I/O
// to the ClientTable, a writer's end to the DumpScheduler, lines of input to
// the CommandRunner, control pipe I/O to the ControlChannel. Every pipe operation is overlapped and every wait on a
// client is a thread-pool wait that posts to the queue, so no client can
// stall another; dumps are written by helper processes in parallel.
//
// Threads: start() and run() on the main thread, which is the only one that
// touches the parts; postQuit(), postCommand() and postEndOfInput() from any
// thread.
#pragma once

#include <windows.h>

#include <string>

#include "server/ClientTable.h"
#include "server/CommandRunner.h"
#include "server/ControlChannel.h"
#include "server/DumpScheduler.h"
#include "server/MasterPipeRegistrar.h"
#include "server/OverlappedOperations.h"
#include "server/PipeSecurity.h"
#include "server/ServerContext.h"
#include "server/ServerLog.h"
#include "server/ServerOptions.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

// Why the server was told to end, for its log.
enum class StopReason : DWORD { Interrupt, ConsoleClosed, ServiceStop, SystemShutdown, ControlChannel };

class CrashServer {
public:
    CrashServer(const ServerOptions& options, ServerLog& log);
    // The waits end first, then the pipe I/O is cancelled; the queue goes last.
    ~CrashServer();
    CrashServer(const CrashServer&) = delete;
    CrashServer& operator=(const CrashServer&) = delete;

    // Creates the queue and the master pipes. Returns ExitClean or the exit
    // code for the failure.
    int start();
    // Serves until told to end, then finishes the dumps in progress.
    int run();

    // How long the dumps in progress may take once the server is told to end;
    // writers still running then are ended and their dumps fail.
    static constexpr DWORD StopMilliseconds = 20000;

    // Safe from any thread. Each way of ending ends the same way: no new
    // registrations or dump requests, the dumps in progress finished within
    // StopMilliseconds, the clients then see the server gone.
    void postStop(StopReason reason);
    void postCommand(const std::string& line);
    void postEndOfInput();

private:
    void dispatch(ULONG_PTR key, DWORD bytes, OVERLAPPED* overlapped);
    void onIoDone(uint64_t operationId);
    void beginShutdown(const char* why);

    const ServerOptions options_;
    velmor::lumo::osdep::UniqueHandle queue_;
    ServerContext context_;
    PipeSecurity security_;
    OverlappedOperations operations_;
    DumpScheduler scheduler_;
    ClientTable clients_;
    MasterPipeRegistrar registrar_;
    CommandRunner commands_;
    ControlChannel control_;
};

}  // namespace ZEFR::server
