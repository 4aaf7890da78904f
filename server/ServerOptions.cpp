#include "server/ServerOptions.h"

#include "server/DumpPlacement.h"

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
    if (value < 1 || value > 7) return false;
    level = value;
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
        } else if (argument == L"--quiet") {
            options.quiet = true;
        } else if (argument == L"--global-only") {
            globalOnly = true;
        } else if (argument == L"--session-only") {
            sessionOnly = true;
        } else if (argument == L"--level") {
            if (!hasValue || !parseLevel(arguments[++i], options.level)) {
                parsed.error = L"--level needs a protocol level from 1 to 7";
                return parsed;
            }
        } else if (argument == L"--dump-root") {
            std::wstring root;
            if (!hasValue || checkDirectoryText(arguments[i + 1], root) != DirectoryProblem::None) {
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
    options.listenGlobal = !sessionOnly;
    options.listenSession = !globalOnly;
    parsed.ok = true;
    return parsed;
}

const char* serverUsageText() {
    static const std::string text =
        std::string("Usage: zefrCrashServer [options]\n"
                    "\n"
                    "Writes minidumps of crashing processes protected by zefrInterface.dll.\n"
                    "Listens on \\\\.\\pipe\\ZEFRCrashServices\\MasterPipe64_<session id> and on\n"
                    "\\\\.\\pipe\\ZEFRCrashServices\\MasterPipe64; each registered process has its dumps\n"
                    "written into the directory it registered, as <dump id>.dmp.\n"
                    "\n"
                    "Options:\n"
                    "  --level N         protocol level reported to clients, 1 to 7 (default 7)\n"
                    "  --global-only     listen on the global master pipe only\n"
                    "  --session-only    listen on this session's master pipe only\n"
                    "  --dump-root DIR   a directory under which processes of other users may have\n"
                    "                    their dumps written (repeatable); without one, processes\n"
                    "                    of other users are refused\n"
                    "  --quiet           log only refusals and failures\n"
                    "  --help            show this text\n") +
        UploadCommandLine::usageText() +
        "\n"
        "Commands on standard input, when it is a console, a pipe or a file:\n"
        "  list              show the registered processes\n"
        "  send PID HEX40    send a message of 20 bytes (40 hex digits) to a process\n"
        "  quit              end\n"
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
        "  1  the command line was not understood\n"
        "  2  another process already owns a master pipe name\n"
        "  3  a system resource could not be set up\n";
    return text.c_str();
}

}  // namespace ZEFR::server
