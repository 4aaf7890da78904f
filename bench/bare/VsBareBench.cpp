// bench_vs_bare: what the library costs a host, against a bare process of the
// same program (zefr_bench_host.exe) that never loads it, the two run one
// after the other in the same run, medians of several each:
//
//   RATIO start_inprocess <x>        start to exit of a host that loads and
//                                    initialises the library (in-process),
//                                    against the bare host's start to exit
//   RATIO start_vs_same_modules_inprocess <x>
//                                    the same start against the bare host that
//                                    loads the modules the initialised library
//                                    loads: the initialisation's own share
//                                    (describes only)
//   RATIO dump_vs_bare_inprocess <x> an on-demand dump of the protected host,
//                                    against the bare host's own
//                                    MiniDumpWriteDump of itself
//   RATIO dump_vs_same_modules_inprocess <x>
//                                    the same dump against the bare host that
//                                    first loads the modules the initialised
//                                    library loads: what the library's own
//                                    code adds (describes only)
//   RATIO start_server <x>           the same start to exit with a crash
//                                    server running (the host registers)
//   RATIO dump_vs_bare_server <x>    an on-demand dump of the protected host
//                                    by the server, against a helper process
//                                    (this one) dumping the bare host
//
// Each dump figure also prints the modules loaded in the dumped processes:
// the system's writer takes longer for each.
#include "DirectMinidump.h"
#include "tests/support/HostRun.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <dbghelp.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zefr_test;
using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueModule;

namespace {

constexpr int StartRuns = 9;
constexpr int DumpRuns = 7;
constexpr DWORD ChildBound = 120000;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::wstring host() { return programBesideThisOne(L"zefr_bench_host.exe"); }

std::wstring quoted(const std::vector<std::wstring>& arguments) {
    std::wstring line = L"\"" + host() + L"\"";
    for (const std::wstring& argument : arguments) line += L" \"" + argument + L"\"";
    return line;
}

// Milliseconds from CreateProcess to the end of the process; negative when
// it did not start, did not end in time or failed.
double startToExit(const std::vector<std::wstring>& arguments) {
    std::wstring line = quoted(arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION information = {};
    const LONGLONG start = performanceCounter();
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &information))
        return -1;
    UniqueHandle process(information.hProcess);
    UniqueHandle thread(information.hThread);
    if (WaitForSingleObject(process.get(), ChildBound) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 1);
        return -1;
    }
    const LONGLONG end = performanceCounter();
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    return code == 0 ? elapsedMilliseconds(start, end) : -1;
}

// The start figure: bare and protected one after the other, the first pair
// not counted (it brings the files into the cache).
bool compareStarts(const char* name, const std::vector<std::wstring>& protectedArguments,
                   const std::vector<std::wstring>& bareArguments = {L"bare"}) {
    std::vector<double> bare, protectedHost;
    for (int i = -1; i < StartRuns; ++i) {
        const double bareTime = startToExit(bareArguments);
        const double protectedTime = startToExit(protectedArguments);
        if (bareTime < 0 || protectedTime < 0) {
            fprintf(stderr, "bench_vs_bare: a start of %s failed (bare %.1f, protected %.1f)\n", name, bareTime,
                    protectedTime);
            return false;
        }
        if (i < 0) continue;
        bare.push_back(bareTime);
        protectedHost.push_back(protectedTime);
    }
    printf("%s: start to exit, median of %d: protected %.1f ms, bare %.1f ms\n", name, StartRuns, median(protectedHost),
           median(bare));
    printf("RATIO %s %.3f\n", name, median(protectedHost) / median(bare));
    fflush(stdout);
    return true;
}

// A dump host's own figure ("dump ms=") and its modules; negative on failure.
double childDump(const std::vector<std::wstring>& arguments, std::string& modules) {
    HostRunOptions options;
    HostRun run = runProgram(host(), arguments, options);
    const HostLine* dump = run.first("dump");
    const HostLine* loaded = run.first("modules");
    if (run.timedOut || run.exitCode != 0 || dump == nullptr) {
        fprintf(stderr, "bench_vs_bare: a dump host failed\n%s\n", run.describe().c_str());
        return -1;
    }
    if (loaded != nullptr) modules = (*loaded)["count"] + " (" + (*loaded)["names"] + ")";
    return std::stod((*dump)["ms"]);
}

// The helper's dump of a bare host that waits: from the helper's
// MiniDumpWriteDump call to the closed file.
double helperDumpOfBareHost(const std::wstring& directory, std::string& modules) {
    const std::wstring name = L"zefr-bench-bare-" + std::to_wstring(GetCurrentProcessId());
    UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, (name + L"-ready").c_str()));
    UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, (name + L"-done").c_str()));
    ChildProcess bare(host(), {L"wait-bare", name});
    if (!bare.started() || WaitForSingleObject(ready.get(), ChildBound) != WAIT_OBJECT_0) return -1;
    const std::string fieldsLine = bare.waitForOutputLine("fields", ChildBound);
    const std::string modulesLine = bare.waitForOutputLine("modules", ChildBound);
    std::vector<HostLine> lines = parseHostOutput(fieldsLine + "\n" + modulesLine + "\n");
    if (lines.size() != 2) return -1;
    modules = lines[1]["count"] + " (" + lines[1]["names"] + ")";
    UniqueHandle child(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, bare.processId()));
    using Writer = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                 PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
    // Loaded for this dump, as a writer process of the server does.
    UniqueModule dbghelp(LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    auto writer = reinterpret_cast<Writer>(reinterpret_cast<void*>(GetProcAddress(dbghelp.get(), "MiniDumpWriteDump")));
    const std::wstring path = directory + L"\\helper-" + std::to_wstring(bare.processId()) + L".dmp";
    MINIDUMP_EXCEPTION_INFORMATION exception = {
        static_cast<DWORD>(lines[0].number("thread")),
        reinterpret_cast<PEXCEPTION_POINTERS>(static_cast<uintptr_t>(lines[0].number("pointers"))), TRUE};
    const LONGLONG start = performanceCounter();
    bool written = false;
    {
        UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        written = child && file && writer != nullptr &&
                  writer(child.get(), bare.processId(), file.get(), MiniDumpNormal, &exception, nullptr, nullptr);
    }
    const double elapsed = elapsedMilliseconds(start, performanceCounter());
    SetEvent(done.get());
    bare.waitForExit(ChildBound);
    return written ? elapsed : -1;
}

enum class Baseline { BareHost, BareHostWithLibraryModules, HelperOfBareHost };

bool compareDumps(const char* name, const std::wstring& directory, Baseline baseline) {
    const bool server = baseline == Baseline::HelperOfBareHost;
    std::vector<double> bare, protectedHost;
    std::string bareModules, protectedModules;
    for (int i = -1; i < DumpRuns; ++i) {
        const double bareTime =
            server ? helperDumpOfBareHost(directory, bareModules)
                   : childDump({L"dump-bare", directory,
                                baseline == Baseline::BareHostWithLibraryModules ? L"modules" : L"alone"},
                               bareModules);
        const double protectedTime = server ? childDump({L"dump-protected", directory, L"server"}, protectedModules)
                                            : childDump({L"dump-protected", directory}, protectedModules);
        if (bareTime < 0 || protectedTime < 0) return false;
        if (i < 0) continue;
        bare.push_back(bareTime);
        protectedHost.push_back(protectedTime);
    }
    printf("%s: dump, median of %d: protected %.1f ms, bare %.1f ms\n", name, DumpRuns, median(protectedHost),
           median(bare));
    printf("%s: modules of the protected host %s\n", name, protectedModules.c_str());
    printf("%s: modules of the bare host %s\n", name, bareModules.c_str());
    printf("RATIO %s %.3f\n", name, median(protectedHost) / median(bare));
    fflush(stdout);
    return true;
}

}  // namespace

int main() {
    TemporaryDirectory dumps;
    if (!compareStarts("start_inprocess", {L"protected", dumps.path()})) return 1;
    if (!compareStarts("start_vs_same_modules_inprocess", {L"protected", dumps.path()}, {L"bare", L"modules"}))
        return 1;
    if (!compareDumps("dump_vs_bare_inprocess", dumps.path(), Baseline::BareHost)) return 1;
    if (!compareDumps("dump_vs_same_modules_inprocess", dumps.path(), Baseline::BareHostWithLibraryModules)) return 1;
    // Not quiet: its "ready" line says that it listens.
    ServerProcess server;
    if (!server.started() || server.waitForLog("ready pid=", ChildBound).empty()) {
        fprintf(stderr, "bench_vs_bare: the crash server did not start\n");
        return 1;
    }
    if (!compareStarts("start_server", {L"protected", dumps.path(), L"server"})) return 1;
    if (!compareDumps("dump_vs_bare_server", dumps.path(), Baseline::HelperOfBareHost)) return 1;
    server.command("quit");
    server.waitForExit(ChildBound);
    return 0;
}
