// The crash server's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/PipeProtocol.h"
#include "upload/UploadCommandLine.h"

namespace ZEFR::server {

// The most writer processes --writers takes.
constexpr uint32_t MaximumWriters = 64;

// The client table's room (--max-clients, --max-clients-per-user): enough by
// default for several users each running a multi-process application (a
// browser, an editor with its language servers). The table keeps a quarter
// of its places for other users whatever the per-user limit, so one user
// never takes them all.
constexpr uint32_t DefaultMaximumClients = 2048;
constexpr uint32_t DefaultMaximumClientsPerUser = 512;
constexpr uint32_t LeastMaximumClients = 2;  // one place for a user, one kept for the others
constexpr uint32_t MostMaximumClients = 65536;

// Exit codes of zefrCrashServer.exe (also listed by --help).
constexpr int ExitClean = 0;        // ended on request, dumps in progress finished
constexpr int ExitUsage = 1;        // the command line was not understood, or names a folder the service cannot use
constexpr int ExitPipeOwned = 2;    // another process already owns a master pipe name
constexpr int ExitStartFailed = 3;  // a system resource could not be set up
// Exit codes of the control commands (--status, --list, --send, --dump, --stop).
constexpr int ExitNoServer = 4;       // no server answers on this session's or the global control pipe
constexpr int ExitRefused = 5;        // the server refused the caller: not its user nor an administrator
constexpr int ExitCommandFailed = 6;  // the server took the command and it failed (no such process, no dump)

struct ServerOptions {
    int32_t level = ExtensionLevel;  // protocol level reported to clients
    bool listenSession = true;
    bool listenGlobal = true;
    bool quiet = false;  // only refusals and failures are logged
    bool help = false;
    bool version = false;  // --version: print the build's version and end
    // A command for the running server (--status, --list, --send, --dump,
    // --stop) in the form the server takes it; empty: serve.
    std::string controlCommand;
    std::wstring logFile;                         // --log: the log goes to this file too, rolling over
    uint64_t logFileLimitBytes = 10u << 20;       // --log-size, in KiB on the command line
    std::vector<std::wstring> dumpRoots;          // where clients of other users may have dumps written
    uint32_t writers = 0;                         // --writers: dump writers at once; 0: as many as pay off
    uint32_t maxClients = DefaultMaximumClients;  // --max-clients: registered clients in all
    uint32_t maxClientsPerUser = DefaultMaximumClientsPerUser;  // --max-clients-per-user
    UploadCommandLine upload;                                   // where written dumps are sent, if anywhere
};

struct ParsedOptions {
    bool ok = false;
    ServerOptions options;
    std::wstring error;  // why the command line was refused
};

// Parses the arguments after the program name.
ParsedOptions parseServerOptions(const std::vector<std::wstring>& arguments);

// The text that --help prints.
const char* serverUsageText();

}  // namespace ZEFR::server
