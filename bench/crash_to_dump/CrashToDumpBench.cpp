// bench_crash_to_dump: the time from a crash to the closed dump file in a
// child process protected by the library, against the same child writing
// the same dump (type 0, the thread ids stream) itself with a direct
// MiniDumpWriteDump from a thread that waits for the crash, with the modules
// that the initialised library loads (loadWhatTheInitialisedLibraryLoads).
//
// Without arguments it is the parent: it runs both children a few times,
// alternating, and prints the medians and
//   RATIO crash_to_dump_inprocess <library / direct>
// As a child (library|direct DUMP_DIRECTORY) it prints the performance
// counter before it crashes ("crash-at") and once the file is closed
// ("dump-closed").
#include "DirectMinidump.h"
#include "tests/support/HostRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "zefrInterface.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zefr_test;

namespace {

void printCounter(const char* event, LONGLONG counter) {
    char line[64];
    int length = snprintf(line, sizeof(line), "%s\tcounter=%lld\n", event, counter);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

[[noreturn]] void crashNow() {
    printCounter("crash-at", performanceCounter());
    volatile int* volatile target = nullptr;
    *target = 1;
    ExitProcess(1);
}

// ---- child under the library ----

void libraryDumpClosed(const wchar_t*, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {
    // The library closes the file before it calls the host.
    printCounter("dump-closed", performanceCounter());
}

int libraryChild(const wchar_t* dumpDirectory) {
    ZEFR_APPLICATION_INFORMATION information = {};
    if (zefr_initializeApplication2(dumpDirectory, &information, sizeof(information), 0,
                                    ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER, false, 1) != S_OK)
        return 3;
    ZEFR_CallbackToken token = nullptr;
    zefr_setApplicationCallbacks2(nullptr, &libraryDumpClosed, nullptr, &token);
    crashNow();
}

// ---- child writing its own dump ----

struct DirectCrashHandler {
    DirectMinidump writer;
    std::wstring directory;
    std::wstring path;
    UniqueHandle crashed{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    UniqueHandle written{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    EXCEPTION_POINTERS* exceptionPointers = nullptr;
    DWORD crashingThread = 0;
};

DirectCrashHandler* directHandler = nullptr;

DWORD WINAPI directWriterThread(void*) {
    DirectCrashHandler& handler = *directHandler;
    WaitForSingleObject(handler.crashed.get(), INFINITE);
    CreateDirectoryW(handler.directory.c_str(), nullptr);
    handler.writer.write(handler.path.c_str(), handler.exceptionPointers, handler.crashingThread, nullptr);
    printCounter("dump-closed", performanceCounter());
    SetEvent(handler.written.get());
    return 0;
}

LONG WINAPI directFilter(EXCEPTION_POINTERS* exceptionPointers) {
    directHandler->exceptionPointers = exceptionPointers;
    directHandler->crashingThread = GetCurrentThreadId();
    SetEvent(directHandler->crashed.get());
    // Bounded, so that a broken writer cannot hang the benchmark.
    WaitForSingleObject(directHandler->written.get(), 60000);
    return EXCEPTION_EXECUTE_HANDLER;
}

int directChild(const wchar_t* dumpDirectory) {
    static DirectCrashHandler handler;
    directHandler = &handler;
    handler.directory = std::wstring(dumpDirectory) + L"\\direct";
    handler.path = handler.directory + L"\\direct.dmp";
    if (!handler.writer.available() || !loadWhatTheInitialisedLibraryLoads()) return 3;
    UniqueHandle thread(CreateThread(nullptr, 0x10000, &directWriterThread, nullptr, 0, nullptr));
    SetUnhandledExceptionFilter(&directFilter);
    crashNow();
}

// ---- parent ----

// Milliseconds from the crash to the closed file, or a negative value when
// the child did not report both moments.
double measureChild(const wchar_t* kind) {
    TemporaryDirectory dumps;
    HostRun run = runProgram(programBesideThisOne(L"bench_crash_to_dump.exe"), {kind, dumps.path()});
    LONGLONG crashAt = 0, closedAt = 0;
    if (const HostLine* line = run.first("crash-at")) crashAt = static_cast<LONGLONG>(line->number("counter"));
    if (const HostLine* line = run.first("dump-closed")) closedAt = static_cast<LONGLONG>(line->number("counter"));
    if (run.timedOut || crashAt == 0 || closedAt == 0 || findDumpFiles(dumps.path()).size() != 1) {
        fprintf(stderr, "bench_crash_to_dump: the %ls child failed\n%s\n", kind, run.describe().c_str());
        return -1;
    }
    return elapsedMilliseconds(crashAt, closedAt);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int parent() {
    const int repetitions = 5;
    std::vector<double> library, direct;
    for (int i = 0; i < repetitions; ++i) {
        double directTime = measureChild(L"direct");
        double libraryTime = measureChild(L"library");
        if (directTime < 0 || libraryTime < 0) return 1;
        direct.push_back(directTime);
        library.push_back(libraryTime);
        printf("run %d: library %.1f ms, direct %.1f ms\n", i + 1, libraryTime, directTime);
    }
    double ratio = median(library) / median(direct);
    printf("crash to closed dump, median of %d: library %.1f ms, direct %.1f ms\n", repetitions, median(library),
           median(direct));
    printf("RATIO crash_to_dump_inprocess %.3f\n", ratio);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 1) return parent();
    if (argc == 3 && wcscmp(argv[1], L"library") == 0) return libraryChild(argv[2]);
    if (argc == 3 && wcscmp(argv[1], L"direct") == 0) return directChild(argv[2]);
    fprintf(stderr, "usage: bench_crash_to_dump [library|direct DUMP_DIRECTORY]\n");
    return 2;
}
