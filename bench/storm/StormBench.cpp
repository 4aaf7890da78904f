// bench_storm: the crash server under many dump requests at once.
//
//   RATIO crash_storm_32_first <x>: from the moment 32 registered children
//   crash together until the first of them has its dump, against one crash
//   alone (median of three), same server.
//   RATIO crash_storm_32_all <x>: until all 32 are dumped, against the same
//   storm on a server started with --writers 2.
//   RATIO crash_among_32_ondemand_loops <x>: one crash's time while 32 other
//   children keep asking for on-demand dumps, against one crash alone just
//   before (median of three each).
//
// Children (raw protocol): crash DIR [NAME] registers, waits for the event
// NAME when given (after releasing the semaphore NAME-ready), crashes and
// prints "crash-at" and, once the server has its dump, "dump-closed" with the
// performance counter; loop DIR NAME registers, releases NAME-ready and asks
// for on-demand dumps until the event NAME is set.
#include "DirectMinidump.h"
#include "tests/support/HostRun.h"
#include "tests/support/RawClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zefr_test;

namespace {

constexpr DWORD ChildBound = 300000;

void printLine(const char* event, LONGLONG counter) {
    char line[120];
    int length = snprintf(line, sizeof(line), "%s\tcounter=%lld\n", event, counter);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

RawClient* crashClient = nullptr;

LONG WINAPI crashFilter(EXCEPTION_POINTERS* exceptionPointers) {
    wchar_t directory[ZEFR::PipeTextCharacters], dumpId[ZEFR::PipeTextCharacters];
    if (crashClient->requestDump(exceptionPointers, nullptr, directory, dumpId, 120000) == DumpOutcome::Done)
        printLine("dump-closed", performanceCounter());
    TerminateProcess(GetCurrentProcess(), 0xE0);
    return EXCEPTION_CONTINUE_SEARCH;
}

// 32 children registering at once on a loaded machine may find the master
// pipe's instances busy for longer than one registration waits: try again.
bool registerChild(RawClient& client, const wchar_t* directory) {
    Registration registration;
    registration.dumpDirectory = directory;
    const ULONGLONG end = GetTickCount64() + 60000;
    for (;;) {
        std::string why;
        if (client.registerWith(registration, why)) return true;
        if (GetTickCount64() > end) {
            fprintf(stderr, "bench_storm: not registered: %s\n", why.c_str());
            return false;
        }
        Sleep(250);
    }
}

// Tells the parent this child is ready, then waits for the start event.
void readyAndWait(const wchar_t* name, bool waitForStart) {
    UniqueHandle ready(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (std::wstring(name) + L"-ready").c_str()));
    if (ready) ReleaseSemaphore(ready.get(), 1, nullptr);
    if (!waitForStart) return;
    UniqueHandle start(OpenEventW(SYNCHRONIZE, FALSE, name));
    if (start) WaitForSingleObject(start.get(), ChildBound);
}

int crashChild(int argc, wchar_t** argv) {
    static RawClient client;
    crashClient = &client;
    if (!registerChild(client, argv[2])) return 3;
    if (argc >= 4) readyAndWait(argv[3], true);
    SetUnhandledExceptionFilter(&crashFilter);
    printLine("crash-at", performanceCounter());
    volatile int* volatile target = nullptr;
    *target = 1;
    return 1;
}

int loopChild(const wchar_t* directory, const wchar_t* name) {
    RawClient client;
    if (!registerChild(client, directory)) return 3;
    UniqueHandle stop(OpenEventW(SYNCHRONIZE, FALSE, name));
    if (!stop) return 4;
    readyAndWait(name, false);
    const ULONGLONG end = GetTickCount64() + ChildBound;
    while (WaitForSingleObject(stop.get(), 0) == WAIT_TIMEOUT && GetTickCount64() < end) {
        std::wstring dumpDirectory, dumpId;
        if (client.requestDump(nullptr, nullptr, dumpDirectory, dumpId, 120000) == DumpOutcome::ServerEnded) break;
    }
    return 0;
}

// ---- parent ----

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::wstring self() { return programBesideThisOne(L"bench_storm.exe"); }

// One crash, from its moment to its dump; -1 when it was not dumped.
double oneCrash(const std::wstring& directory) {
    HostRun run = runProgram(self(), {L"crash", directory});
    const HostLine* crashAt = run.first("crash-at");
    const HostLine* closedAt = run.first("dump-closed");
    if (crashAt == nullptr || closedAt == nullptr) {
        fprintf(stderr, "bench_storm: a crash was not dumped\n%s\n", run.describe().c_str());
        return -1;
    }
    return elapsedMilliseconds(static_cast<LONGLONG>(crashAt->number("counter")),
                               static_cast<LONGLONG>(closedAt->number("counter")));
}

double crashAlone(const std::wstring& directory) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        double time = oneCrash(directory + L"\\alone" + std::to_wstring(i));
        if (time < 0) return -1;
        times.push_back(time);
    }
    return median(times);
}

struct Storm {
    int dumped = 0;
    double firstMs = 0, allMs = 0;
};

Storm crashStorm(int count, const std::wstring& directory, const wchar_t* tag) {
    std::wstring name = L"zefr-bench-storm-" + std::to_wstring(GetCurrentProcessId()) + tag;
    UniqueHandle start(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    UniqueHandle ready(CreateSemaphoreW(nullptr, 0, count, (name + L"-ready").c_str()));
    std::vector<HostRun> runs(static_cast<size_t>(count));
    std::vector<std::thread> children;
    for (int i = 0; i < count; ++i)
        children.emplace_back([&, i] {
            runs[static_cast<size_t>(i)] =
                runProgram(self(), {L"crash", directory + L"\\c" + std::to_wstring(i), name});
        });
    // Every child registers before the signal; registration is not measured.
    for (int i = 0; i < count; ++i)
        if (WaitForSingleObject(ready.get(), 120000) != WAIT_OBJECT_0) break;
    const LONGLONG startedAt = performanceCounter();
    SetEvent(start.get());
    for (std::thread& child : children) child.join();
    Storm storm;
    LONGLONG first = 0, last = startedAt;
    for (const HostRun& run : runs) {
        const HostLine* closed = run.first("dump-closed");
        if (closed == nullptr) {
            fprintf(stderr, "bench_storm: a child of the storm was not dumped\n%s\n", run.describe().c_str());
            continue;
        }
        ++storm.dumped;
        const LONGLONG at = static_cast<LONGLONG>(closed->number("counter"));
        first = first == 0 ? at : std::min(first, at);
        last = std::max(last, at);
    }
    storm.firstMs = first == 0 ? -1 : elapsedMilliseconds(startedAt, first);
    storm.allMs = elapsedMilliseconds(startedAt, last);
    return storm;
}

// Crashes while `count` children loop on-demand dumps; median of three.
double crashAmongLoops(int count, const std::wstring& directory) {
    std::wstring name = L"zefr-bench-loops-" + std::to_wstring(GetCurrentProcessId());
    UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    UniqueHandle ready(CreateSemaphoreW(nullptr, 0, count, (name + L"-ready").c_str()));
    std::vector<std::unique_ptr<ChildProcess>> loops;
    for (int i = 0; i < count; ++i)
        loops.push_back(std::make_unique<ChildProcess>(
            self(), std::vector<std::wstring>{L"loop", directory + L"\\l" + std::to_wstring(i), name}));
    for (int i = 0; i < count; ++i)
        if (WaitForSingleObject(ready.get(), 120000) != WAIT_OBJECT_0) break;
    // Their requests fill the queue first.
    Sleep(5000);
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        double time = oneCrash(directory + L"\\x" + std::to_wstring(i));
        if (time < 0) break;
        times.push_back(time);
    }
    SetEvent(stop.get());
    for (auto& loop : loops) loop->waitForExit(150000);
    return times.size() == 3 ? median(times) : -1;
}

int parent(bool stormOnly) {
    const int stormSize = 32;
    TemporaryDirectory dumps;
    Storm adapted, two;
    double alone = 0, aloneBeforeLoops = 0, amongLoops = 0;
    {
        ServerProcess server(stormOnly ? std::vector<std::wstring>() : std::vector<std::wstring>{L"--quiet"});
        if (!server.started()) {
            fprintf(stderr, "bench_storm: the server did not start\n");
            return 1;
        }
        Sleep(1000);
        alone = crashAlone(dumps.path());
        if (alone < 0) return 1;
        printf("one crash alone: %.1f ms (median of 3)\n", alone);
        fflush(stdout);
        adapted = crashStorm(stormSize, dumps.path() + L"\\storm", L"a");
        if (adapted.dumped < stormSize) fprintf(stderr, "bench_storm: the server's log\n%s\n", server.log().c_str());
        if (stormOnly) {
            printf("%d simultaneous crashes: %d dumped, first after %.1f ms, all after %.1f ms\n", stormSize,
                   adapted.dumped, adapted.firstMs, adapted.allMs);
            const std::string log = server.log();
            for (size_t at = log.find("writers-limit"); at != std::string::npos; at = log.find("writers-limit", at + 1))
                printf("%s\n", log.substr(at, log.find('\n', at) - at).c_str());
            return adapted.dumped == stormSize ? 0 : 1;
        }
        // The machine's load changes: the crash alone again, just before.
        aloneBeforeLoops = crashAlone(dumps.path() + L"\\again");
        if (aloneBeforeLoops < 0) return 1;
        amongLoops = crashAmongLoops(stormSize, dumps.path() + L"\\loops");
        server.command("quit");
        server.waitForExit(150000);
    }
    {
        ServerProcess server({L"--quiet", L"--writers", L"2"});
        Sleep(1000);
        if (server.running())
            two = crashStorm(stormSize, dumps.path() + L"\\storm2", L"b");
        else
            fprintf(stderr, "bench_storm: the server with --writers 2 did not start\n");
        server.command("quit");
        server.waitForExit(150000);
    }
    printf("%d simultaneous crashes: %d dumped, first after %.1f ms, all after %.1f ms\n", stormSize, adapted.dumped,
           adapted.firstMs, adapted.allMs);
    printf("the same with --writers 2: %d dumped, first after %.1f ms, all after %.1f ms\n", two.dumped, two.firstMs,
           two.allMs);
    printf("one crash while %d processes loop on-demand dumps: %.1f ms (median of 3), alone just before %.1f ms\n",
           stormSize, amongLoops, aloneBeforeLoops);
    printf("RATIO crash_storm_32_first %.3f\n", adapted.firstMs / alone);
    if (two.dumped > 0) printf("RATIO crash_storm_32_all %.3f\n", adapted.allMs / two.allMs);
    printf("RATIO crash_among_32_ondemand_loops %.3f\n", amongLoops / aloneBeforeLoops);
    return adapted.dumped == stormSize && two.dumped == stormSize && amongLoops > 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 1) return parent(false);
    if (argc == 2 && wcscmp(argv[1], L"storm") == 0) return parent(true);
    if (argc >= 3 && wcscmp(argv[1], L"crash") == 0) return crashChild(argc, argv);
    if (argc == 4 && wcscmp(argv[1], L"loop") == 0) return loopChild(argv[2], argv[3]);
    fprintf(stderr, "usage: bench_storm [crash DUMP_DIRECTORY [NAME] | loop DUMP_DIRECTORY NAME]\n");
    return 2;
}
