#include "server/ServerOptions.h"

#include "placement/DumpPlacement.h"
#include "server/ServerCommand.h"

#include <cwchar>
#include <string>

namespace ZEFR::server {

namespace {

bool parseLevel(const std::wstring& text, int32_t& level) {
    if (text.empty() || text.size() > 2) return false;
    int32_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + (c - L'0');
    }
    if (value < 1 || value > ExtensionLevel) return false;
    level = value;
    return true;
}

// A count of decimal digits from least to most; false for anything else.
bool parseCount(const std::wstring& text, uint32_t least, uint32_t most, uint32_t& count) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    if (value < least || value > most) return false;
    count = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

ParsedOptions parseServerOptions(const std::vector<std::wstring>& arguments) {
    ParsedOptions parsed;
    ServerOptions& options = parsed.options;
    bool globalOnly = false, sessionOnly = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::wstring& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == L"--help" || argument == L"-h" || argument == L"/?") {
            options.help = true;
        } else if (argument == L"--version") {
            options.version = true;
        } else if (argument == L"--quiet") {
            options.quiet = true;
        } else if (argument == L"--global-only") {
            globalOnly = true;
        } else if (argument == L"--session-only") {
            sessionOnly = true;
        } else if (argument == L"--status" || argument == L"--list" || argument == L"--stop" || argument == L"--dump" ||
                   argument == L"--send") {
            if (!options.controlCommand.empty()) {
                parsed.error = L"only one of --status, --list, --send, --dump and --stop";
                return parsed;
            }
            const size_t values = argument == L"--send" ? 2 : argument == L"--dump" ? 1 : 0;
            if (values != 0 && i + values >= arguments.size()) {
                parsed.error = argument == L"--send" ? L"--send needs PID HEX40" : L"--dump needs a PID";
                return parsed;
            }
            std::string command(argument.begin() + 2, argument.end());
            for (size_t v = 0; v < values; ++v) {
                const std::wstring& value = arguments[++i];
                command += ' ';
                for (wchar_t c : value) command += c < 0x80 && c > 0x20 ? static_cast<char>(c) : '?';
            }
            options.controlCommand = command;
        } else if (argument == L"--log") {
            if (!hasValue || arguments[i + 1].empty()) {
                parsed.error = L"--log needs a file";
                return parsed;
            }
            options.logFile = arguments[++i];
        } else if (argument == L"--log-size") {
            uint64_t kib = 0;
            const std::wstring text = hasValue ? arguments[i + 1] : std::wstring();
            bool digits = !text.empty() && text.size() <= 7;
            for (wchar_t c : text) digits = digits && c >= L'0' && c <= L'9';
            if (digits) kib = std::stoull(text);
            if (!digits || kib == 0) {
                parsed.error = L"--log-size needs a size in KiB from 1 to 9999999";
                return parsed;
            }
            ++i;
            options.logFileLimitBytes = kib * 1024;
        } else if (argument == L"--level") {
            if (!hasValue || !parseLevel(arguments[++i], options.level)) {
                parsed.error = L"--level needs a protocol level from 1 to 8";
                return parsed;
            }
        } else if (argument == L"--writers") {
            const std::wstring text = hasValue ? arguments[i + 1] : std::wstring();
            uint32_t count = 0;
            bool digits = !text.empty() && text.size() <= 2;
            for (wchar_t c : text) {
                digits = digits && c >= L'0' && c <= L'9';
                if (digits) count = count * 10 + static_cast<uint32_t>(c - L'0');
            }
            if (!digits || count == 0 || count > MaximumWriters) {
                parsed.error = L"--writers needs a number of writers from 1 to 64";
                return parsed;
            }
            ++i;
            options.writers = count;
        } else if (argument == L"--max-clients") {
            if (!hasValue || !parseCount(arguments[++i], LeastMaximumClients, MostMaximumClients, options.maxClients)) {
                parsed.error = L"--max-clients needs a number of clients from " + std::to_wstring(LeastMaximumClients) +
                               L" to " + std::to_wstring(MostMaximumClients);
                return parsed;
            }
        } else if (argument == L"--max-clients-per-user") {
            if (!hasValue || !parseCount(arguments[++i], 1, MostMaximumClients, options.maxClientsPerUser)) {
                parsed.error = L"--max-clients-per-user needs a number of clients from 1 to " +
                               std::to_wstring(MostMaximumClients);
                return parsed;
            }
        } else if (argument == L"--dump-root") {
            std::wstring root;
            if (!hasValue ||
                placement::checkDirectoryText(arguments[i + 1], root) != placement::DirectoryProblem::None) {
                parsed.error = L"--dump-root needs an absolute directory";
                return parsed;
            }
            ++i;
            options.dumpRoots.push_back(root);
        } else if (std::wstring uploadError; options.upload.take(arguments, i, uploadError)) {
            if (!uploadError.empty()) {
                parsed.error = uploadError;
                return parsed;
            }
        } else {
            parsed.error = L"unknown argument: " + argument;
            return parsed;
        }
    }
    if (globalOnly && sessionOnly) {
        parsed.error = L"--global-only and --session-only exclude each other";
        return parsed;
    }
    if (!options.controlCommand.empty()) {
        ServerCommand command = parseServerCommand(options.controlCommand);
        if (command.kind == ServerCommand::Invalid) {
            parsed.error = std::wstring(command.error.begin(), command.error.end());
            return parsed;
        }
    }
    options.listenGlobal = !sessionOnly;
    options.listenSession = !globalOnly;
    parsed.ok = true;
    return parsed;
}

const char* serverUsageText() {
    static const std::string text =
        std::string("Usage: zefrCrashServer [options]\n"
                    "       zefrCrashServer --status | --list | --send PID HEX40 | --dump PID | --stop\n"
                    "                       [--session-only | --global-only]\n"
                    "       zefrCrashServer --install-service [options] | --uninstall-service\n"
                    "\n"
                    "Writes minidumps of crashing processes protected by zefrInterface.dll.\n"
                    "Listens on \\\\.\\pipe\\ZEFRCrashServices\\MasterPipe64_<session id> and on\n"
                    "\\\\.\\pipe\\ZEFRCrashServices\\MasterPipe64; each registered process has its dumps\n"
                    "written into the directory it registered, as <dump id>.dmp.\n"
                    "\n"
                    "Options:\n"
                    "  --level N         protocol level reported to clients, 1 to 8 (default 8)\n"
                    "  --global-only     listen on the global master pipe only\n"
                    "  --session-only    listen on this session's master pipe only\n"
                    "  --dump-root DIR   a directory under which processes of other users may have\n"
                    "                    their dumps written (repeatable), each user in a folder\n"
                    "                    of its own, DIR\\<user SID>; elsewhere a process of\n"
                    "                    another user is served only where its own user may\n"
                    "                    create files, never on a network share\n"
                    "  --writers N       write at most N dumps at once (1 to 64); by default the\n"
                    "                    server starts with 2 and adds one writer at a time, up to\n"
                    "                    one per processor, while that raises the dumps per second\n"
                    "  --max-clients N   register at most N processes in all (2 to 65536, default\n"
                    "                    2048); a quarter of the places are always kept for other\n"
                    "                    users than the one asking, whatever the per-user limit\n"
                    "  --max-clients-per-user N\n"
                    "                    register at most N processes of one user (default 512);\n"
                    "                    one process registers at most 8 times. A process that\n"
                    "                    is refused writes its dumps itself\n"
                    "  --quiet           log only refusals and failures\n"
                    "  --log FILE        write the log to FILE as well; it rolls over at the size\n"
                    "                    limit to FILE.1, FILE.2, FILE.3 (the oldest goes)\n"
                    "  --log-size KIB    the size limit of the log file (default 10240)\n"
                    "  --help            show this text\n"
                    "  --version         print the version of this build\n"
                    "\n"
                    "Control of the running server (its user and administrators only; the server\n"
                    "of this session is asked first, then the machine's):\n"
                    "  --status          level, pipes, clients, dumps in progress and written, uploads\n"
                    "  --list            the registered processes\n"
                    "  --send PID HEX40  a message of 20 bytes to a process's message callback\n"
                    "  --dump PID        a dump of a registered process from outside, also when it\n"
                    "                    hangs; it goes on running; prints the dump's path\n"
                    "  --stop            end the server as Ctrl+C does\n"
                    "\n"
                    "The Windows service zefrCrashServer (administrators only):\n"
                    "  --install-service [options]  register it: automatic start, restarted after a\n"
                    "                    failure, run as LocalSystem with the options given; the\n"
                    "                    folders of --log and --dump-root must exist on a local\n"
                    "                    drive and be writable, or nothing is installed\n"
                    "  --uninstall-service          stop it and remove it\n") +
        UploadCommandLine::usageText() +
        "\n"
        "Commands on standard input, when it is a console, a pipe or a file: status,\n"
        "list, send PID HEX40, dump PID, and stop or quit, as the options above.\n"
        "The end of a console's or a pipe's input ends the server as quit does; the\n"
        "end of a file does not. Started without a standard input, or with NUL (a\n"
        "service, a scheduled task, start /b, < NUL), the server reads no commands\n"
        "and serves until it is stopped. Ctrl+C, closing the console and every other\n"
        "way of stopping it end it the same way: no new dump requests are taken, the\n"
        "dumps in progress are finished within 20 s, then the clients see it gone.\n"
        "\n"
        "One log line per event goes to standard error.\n"
        "\n"
        "Exit codes:\n"
        "  0  ended on request\n"
        "  1  the command line was not understood, or names a folder that the service\n"
        "     could not use (--install-service)\n"
        "  2  another process already owns a master pipe name\n"
        "  3  a system resource could not be set up\n"
        "  4  (control) no server answers\n"
        "  5  (control) the server refused this user, or is not to be trusted\n"
        "  6  (control) the command failed: no such process, or no dump\n"
        "  7  (control) the server is busy: other callers hold all its control\n"
        "     connections; try again\n";
    return text.c_str();
}

}  // namespace ZEFR::server
