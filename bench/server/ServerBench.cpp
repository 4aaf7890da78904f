// bench_server: dumps written by the crash server.
//
//   RATIO crash_to_dump_server <x>: from a crash to the closed dump for a
//   child protected through the server, against the same child dumped by a
//   helper process with a direct cross-process MiniDumpWriteDump (type 0,
//   ClientPointers TRUE) of a child with the modules the initialised library
//   loads, alternating, median of five each.
//   RATIO crash_storm_16 <x>: the time until 16 children crashing at once
//   are all dumped by the server, against one crash's time, same run.
//
// The child is protected by the library when the library registers with the
// server; otherwise (a library without its server client) it speaks the pipe
// protocol itself, and the output says so.
//
// Child modes: client DIR [EVENT], direct DIR. A child prints the
// performance counter when it crashes ("crash-at") and once its dump is
// closed ("dump-closed").
#include "DirectMinidump.h"
#include "tests/support/HostRun.h"
#include "tests/support/RawClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "zefrInterface.h"

#include <dbghelp.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace zefr_test;
using velmor::lumo::osdep::UniqueModule;

namespace {

void printLine(const char* event, LONGLONG counter, const char* extra = "") {
    char line[160];
    int length = snprintf(line, sizeof(line), "%s\tcounter=%lld%s\n", event, counter, extra);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

[[noreturn]] void crashNow() {
    printLine("crash-at", performanceCounter());
    volatile int* volatile target = nullptr;
    *target = 1;
    ExitProcess(1);
}

// With an event name: tell the parent this child is ready (a semaphore of the
// same name and "-ready"), then wait for the event.
void waitForStart(int argc, wchar_t** argv) {
    if (argc < 4) return;
    UniqueHandle ready(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (std::wstring(argv[3]) + L"-ready").c_str()));
    if (ready) ReleaseSemaphore(ready.get(), 1, nullptr);
    UniqueHandle start(OpenEventW(SYNCHRONIZE, FALSE, argv[3]));
    if (start) WaitForSingleObject(start.get(), 300000);
}

// ---- child protected through the server ----

void libraryDumpClosed(const wchar_t*, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {
    // The server has closed the file before the library calls the host.
    printLine("dump-closed", performanceCounter(), "\tclient=library");
}

RawClient* rawClient = nullptr;

LONG WINAPI rawFilter(EXCEPTION_POINTERS* exceptionPointers) {
    std::wstring directory, dumpId;
    DumpOutcome outcome = rawClient->requestDump(exceptionPointers, nullptr, directory, dumpId);
    if (outcome == DumpOutcome::Done) printLine("dump-closed", performanceCounter(), "\tclient=raw");
    ExitProcess(0xE0);
}

int clientChild(int argc, wchar_t** argv) {
    ZEFR_APPLICATION_INFORMATION information = {};
    if (zefr_initializeApplication2(argv[2], &information, sizeof(information), 0,
                                    ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER, true, 1) == S_OK &&
        zefr_getServerProcessID() != 0) {
        ZEFR_CallbackToken token = nullptr;
        zefr_setApplicationCallbacks2(nullptr, &libraryDumpClosed, nullptr, &token);
        waitForStart(argc, argv);
        crashNow();
    }
    static RawClient raw;
    rawClient = &raw;
    Registration registration;
    registration.dumpDirectory = argv[2];
    std::string why;
    if (!raw.registerWith(registration, why)) return 3;
    SetUnhandledExceptionFilter(&rawFilter);
    waitForStart(argc, argv);
    crashNow();
}

// ---- child dumped by a helper process ----

int directChild(const wchar_t* name) {
    // The helper (the parent) waits for "crashed", dumps this process and
    // sets "written".
    static HANDLE crashed = OpenEventW(EVENT_MODIFY_STATE, FALSE, (std::wstring(name) + L"-crashed").c_str());
    static HANDLE written = OpenEventW(SYNCHRONIZE, FALSE, (std::wstring(name) + L"-written").c_str());
    static EXCEPTION_POINTERS* volatile pointers = nullptr;
    static volatile DWORD thread = 0;
    if (crashed == nullptr || written == nullptr || !loadWhatTheInitialisedLibraryLoads()) return 3;
    printLine("pointers", static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(&pointers)));
    printLine("thread-field", static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(&thread)));
    SetUnhandledExceptionFilter([](EXCEPTION_POINTERS* exceptionPointers) -> LONG {
        pointers = exceptionPointers;
        thread = GetCurrentThreadId();
        SetEvent(crashed);
        WaitForSingleObject(written, 60000);
        ExitProcess(0xE0);
    });
    crashNow();
}

// ---- parent ----

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string clientKind;

double measureServer() {
    TemporaryDirectory dumps;
    HostRun run = runProgram(programBesideThisOne(L"bench_server.exe"), {L"client", dumps.path()});
    const HostLine* crashAt = run.first("crash-at");
    const HostLine* closedAt = run.first("dump-closed");
    if (crashAt == nullptr || closedAt == nullptr || findDumpFiles(dumps.path()).size() != 1) {
        fprintf(stderr, "bench_server: the server child failed\n%s\n", run.describe().c_str());
        return -1;
    }
    clientKind = (*closedAt)["client"];
    return elapsedMilliseconds(static_cast<LONGLONG>(crashAt->number("counter")),
                               static_cast<LONGLONG>(closedAt->number("counter")));
}

// The helper: a direct MiniDumpWriteDump of the child from this process.
double measureDirect() {
    TemporaryDirectory dumps;
    std::wstring name = L"zefr-bench-direct-" + std::to_wstring(GetCurrentProcessId());
    UniqueHandle crashed(CreateEventW(nullptr, FALSE, FALSE, (name + L"-crashed").c_str()));
    UniqueHandle written(CreateEventW(nullptr, FALSE, FALSE, (name + L"-written").c_str()));
    ChildProcess helper(programBesideThisOne(L"bench_server.exe"), {L"direct", name});
    if (!helper.started()) return -1;
    if (WaitForSingleObject(crashed.get(), 60000) != WAIT_OBJECT_0) return -1;
    LONGLONG crashedAt = performanceCounter();
    // The child printed its crash moment and where its fields are.
    helper.waitForOutputLine("crash-at", 60000);
    std::string text = helper.output();
    std::vector<HostLine> lines = parseHostOutput(text);
    uint64_t pointersField = 0, threadField = 0;
    LONGLONG crashAt = crashedAt;
    for (const HostLine& line : lines) {
        if (line.event == "pointers") pointersField = line.number("counter");
        if (line.event == "thread-field") threadField = line.number("counter");
        if (line.event == "crash-at") crashAt = static_cast<LONGLONG>(line.number("counter"));
    }
    UniqueHandle child(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, helper.processId()));
    uint64_t pointers = 0;
    DWORD crashingThread = 0;
    SIZE_T read = 0;
    ReadProcessMemory(child.get(), reinterpret_cast<void*>(pointersField), &pointers, sizeof(pointers), &read);
    ReadProcessMemory(child.get(), reinterpret_cast<void*>(threadField), &crashingThread, sizeof(crashingThread),
                      &read);
    using Writer = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                 PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
    // The helper loads the writer for this dump, as a writer process does.
    UniqueModule dbghelp(LoadLibraryW(L"dbghelp.dll"));
    Writer writer =
        reinterpret_cast<Writer>(reinterpret_cast<void*>(GetProcAddress(dbghelp.get(), "MiniDumpWriteDump")));
    std::wstring path = dumps.path() + L"\\direct.dmp";
    bool ok = false;
    {
        UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        MINIDUMP_EXCEPTION_INFORMATION exception = {crashingThread, reinterpret_cast<PEXCEPTION_POINTERS>(pointers),
                                                    TRUE};
        ok = writer != nullptr && file &&
             writer(child.get(), helper.processId(), file.get(), MiniDumpNormal, &exception, nullptr, nullptr);
    }
    LONGLONG closedAt = performanceCounter();
    SetEvent(written.get());
    helper.waitForExit(30000);
    if (!ok) {
        fprintf(stderr, "bench_server: the direct dump failed\n");
        return -1;
    }
    return elapsedMilliseconds(crashAt, closedAt);
}

// 16 children crash at the same moment; the time until the last dump is
// closed, and how many were dumped.
double measureStorm(int count, int& dumped) {
    TemporaryDirectory dumps;
    std::wstring name = L"zefr-bench-storm-" + std::to_wstring(GetCurrentProcessId());
    UniqueHandle start(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    UniqueHandle ready(CreateSemaphoreW(nullptr, 0, count, (name + L"-ready").c_str()));
    std::vector<HostRun> runs(static_cast<size_t>(count));
    std::vector<std::thread> children;
    for (int i = 0; i < count; ++i)
        children.emplace_back([&, i] {
            runs[static_cast<size_t>(i)] = runProgram(programBesideThisOne(L"bench_server.exe"),
                                                      {L"client", dumps.path() + L"\\c" + std::to_wstring(i), name});
        });
    // Every child registers before the signal; registration is not measured.
    for (int i = 0; i < count; ++i)
        if (WaitForSingleObject(ready.get(), 60000) != WAIT_OBJECT_0) break;
    LONGLONG startedAt = performanceCounter();
    SetEvent(start.get());
    for (std::thread& child : children) child.join();
    dumped = 0;
    LONGLONG last = startedAt;
    for (const HostRun& run : runs) {
        const HostLine* closed = run.first("dump-closed");
        if (closed == nullptr) continue;
        ++dumped;
        last = std::max(last, static_cast<LONGLONG>(closed->number("counter")));
    }
    return elapsedMilliseconds(startedAt, last);
}

int parent() {
    ServerProcess server({L"--quiet"});
    if (!server.started()) {
        fprintf(stderr, "bench_server: the server did not start\n");
        return 1;
    }
    Sleep(1000);
    const int repetitions = 5;
    std::vector<double> viaServer, direct;
    for (int i = 0; i < repetitions; ++i) {
        double directTime = measureDirect();
        double serverTime = measureServer();
        if (directTime < 0 || serverTime < 0) return 1;
        direct.push_back(directTime);
        viaServer.push_back(serverTime);
        printf("run %d: server %.1f ms, direct %.1f ms\n", i + 1, serverTime, directTime);
    }
    printf("crash to closed dump, median of %d: server %.1f ms (client: %s), direct by a helper %.1f ms\n", repetitions,
           median(viaServer), clientKind.c_str(), median(direct));
    printf("RATIO crash_to_dump_server %.3f\n", median(viaServer) / median(direct));

    const int stormSize = 16;
    int dumped = 0;
    double storm = measureStorm(stormSize, dumped);
    // The processors this run may use (the server runs one writer on each).
    DWORD_PTR processMask = 0, systemMask = 0;
    unsigned processors = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask);
    for (; processMask != 0; processMask &= processMask - 1) ++processors;
    printf("%d simultaneous crashes: %d dumped in %.1f ms; one crash %.1f ms; %u processors\n", stormSize, dumped,
           storm, median(viaServer), processors);
    printf("RATIO crash_storm_16 %.3f\n", storm / median(viaServer));
    server.command("quit");
    server.waitForExit(60000);
    return dumped == stormSize ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 1) return parent();
    if (argc >= 3 && wcscmp(argv[1], L"client") == 0) return clientChild(argc, argv);
    if (argc == 3 && wcscmp(argv[1], L"direct") == 0) return directChild(argv[2]);
    fprintf(stderr, "usage: bench_server [client DUMP_DIRECTORY [EVENT] | direct NAME]\n");
    return 2;
}
