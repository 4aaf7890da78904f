// zefr_outlive_server_host: a host for the tests of a handler that outlives
// its crash server. It takes one command a line on standard input, so that
// a test can end and start servers between its steps, and answers each with
// one line "#ID VERB key=value ..." on standard output:
//
//   ID init DIR OPTIONS            zefr_initializeApplication2, full record
//   ID pid                         zefr_getServerProcessID
//   ID await-pid WHAT BOUND        polls (every 5 ms, at most BOUND ms) until
//                                  the id is 0 (zero) or N (is=N); ok=, ms=,
//                                  and at= the tick count when it held
//   ID generate                    on-demand dump of kind 0; path=
//   ID report                      zefr_getProcessReportDetails
//   ID cleanup                     zefr_cleanup; ms=
//   ID crash                       an access violation on this thread
//
// The crash callback prints "crash dump_id=...". At the end of its input
// the host prints "exit" and returns 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zefrInterface.h"

namespace {

std::string narrow(const wchar_t* text) {
    std::string result;
    for (; text && *text; ++text) result += *text < 0x80 ? static_cast<char>(*text) : '?';
    return result;
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void crashCallback(const wchar_t* dumpId, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {
    say("crash dump_id=" + narrow(dumpId));
}

bool holds(const std::string& what) {
    uint32_t pid = zefr_getServerProcessID();
    if (what == "zero") return pid == 0;
    if (what.rfind("is=", 0) == 0) return pid == std::strtoul(what.c_str() + 3, nullptr, 0);
    return false;
}

std::string run(const std::string& verb, char* arguments) {
    auto next = [&arguments]() -> std::string {
        char* token = std::strtok(arguments, " \r\n");
        arguments = nullptr;
        return token ? token : "";
    };
    char text[128];
    if (verb == "init") {
        std::wstring directory = widen(next());
        uint32_t options = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
        static ZEFR_APPLICATION_INFORMATION information;
        wcscpy(information.text32, L"zefr_outlive_host");
        wcscpy(information.text552, L"1.0");
        HRESULT hr =
            zefr_initializeApplication2(directory.c_str(), &information, sizeof(information), 0, options, false, 1);
        HRESULT callbacks = zefr_setApplicationCallbacks2(nullptr, &crashCallback, nullptr, nullptr);
        std::snprintf(text, sizeof(text), "hr=0x%lx callbacks=0x%lx", static_cast<unsigned long>(hr),
                      static_cast<unsigned long>(callbacks));
        return text;
    }
    if (verb == "pid") return "value=" + std::to_string(zefr_getServerProcessID());
    if (verb == "await-pid") {
        std::string what = next();
        ULONGLONG bound = std::strtoull(next().c_str(), nullptr, 0);
        ULONGLONG start = GetTickCount64();
        bool ok = holds(what);
        while (!ok && GetTickCount64() - start < bound) {
            Sleep(5);
            ok = holds(what);
        }
        ULONGLONG at = GetTickCount64();
        std::snprintf(text, sizeof(text), "ok=%d ms=%llu at=%llu value=%lu", ok ? 1 : 0, at - start, at,
                      static_cast<unsigned long>(zefr_getServerProcessID()));
        return text;
    }
    if (verb == "generate") {
        ZEFR_DUMP_REQUEST_INFORMATION request = {};
        request.kind = ZEFR_DUMP_KIND_ON_DEMAND;
        wchar_t path[MAX_PATH] = {};
        ULONGLONG start = GetTickCount64();
        uint32_t result = zefr_generateDumpFile(nullptr, &request, path, MAX_PATH);
        std::snprintf(text, sizeof(text), "result=%lu ms=%llu ", static_cast<unsigned long>(result),
                      GetTickCount64() - start);
        return text + ("path=" + narrow(path));
    }
    if (verb == "report") {
        wchar_t directory[MAX_PATH] = {}, report[MAX_PATH] = {}, dump[MAX_PATH] = {};
        HRESULT hr = zefr_getProcessReportDetails(directory, report, dump, MAX_PATH);
        std::snprintf(text, sizeof(text), "hr=0x%lx ", static_cast<unsigned long>(hr));
        return text + ("report_id=" + narrow(report) + " dump_id=" + narrow(dump) + " dir=" + narrow(directory));
    }
    if (verb == "cleanup") {
        ULONGLONG start = GetTickCount64();
        zefr_cleanup();
        std::snprintf(text, sizeof(text), "ms=%llu", GetTickCount64() - start);
        return text;
    }
    if (verb == "crash") {
        say("crashing");
        *static_cast<volatile int*>(nullptr) = 1;
        return "survived";
    }
    return "unknown";
}

}  // namespace

int wmain() {
    char line[1024];
    while (std::fgets(line, sizeof(line), stdin)) {
        char* rest = nullptr;
        char* id = std::strtok(line, " \r\n");
        char* verb = id ? std::strtok(nullptr, " \r\n") : nullptr;
        if (!verb) continue;
        rest = verb + std::strlen(verb) + 1;
        std::string answer = run(verb, rest);
        say(std::string("#") + id + " " + verb + " " + answer);
    }
    say("exit");
    return 0;
}
