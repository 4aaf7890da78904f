// zefr_overflow_host: a C++ host, protected through zefr::Protection, whose
// stack overflows in a recursion of functions with a local array. Built
// twice from this one file: against the Universal CRT
// (zefr_overflow_host_ucrt.exe) and against msvcrt.dll
// (zefr_overflow_host_msvcrt.exe).
//
//   zefr_overflow_host_*.exe --dir PATH [--options N] [--require-server]
//                            [--thread STACK_KIB] [--offset BYTES]
//                            [--host-overflow-handler] FRAME_KIB
//   FRAME_KIB   4 or 8: the size of each frame's local array
//   --options   the initialising options (default 0x1017: the three crash
//               entry points, on-demand dumps, the end after a crash dump)
//   --thread    the recursion runs on a thread of its own with that stack
//               reservation; the main thread waits for it, says
//               "thread-ended" and returns 0
//   --offset    the recursion starts that many bytes further down the stack,
//               so that a table of offsets meets the end of the stack at
//               every phase of the frames
//   --host-overflow-handler
//               the host's own vectored exception handler, added last after
//               initialising, ends the process with HostOverflowExitCode at
//               a stack overflow and says "host-overflow"
//
// Lines on standard output, "event<TAB>key=value...", each written at once
// with one WriteFile: init, crashing, thread-ended, host-overflow.
#include <windows.h>
#include <malloc.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "velmor/lumo/Compiler.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.hpp"

namespace {

constexpr UINT HostOverflowExitCode = 0x0F0F0F0F;
// Far beyond a dump's few seconds; the test ends the host before this.
constexpr DWORD ThreadWaitMilliseconds = 120000;

// Written before the stack runs out.
void writeLine(const char* format, unsigned long long first = 0, unsigned long long second = 0) {
    char line[160];
    int length = snprintf(line, sizeof(line), format, first, second);
    if (length <= 0) return;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

volatile int depthLimit = 1 << 30;  // never reached: the stack ends first

// A frame with a local array of Bytes, touched at both ends so that all of
// it is stack the recursion really uses.
template <size_t Bytes>
LUMO_NOINLINE int recurseWithLocalArray(int depth) {
    volatile char local[Bytes];
    local[0] = static_cast<char>(depth);
    local[Bytes - 1] = static_cast<char>(depth);
    if (depth >= depthLimit) return 0;
    return recurseWithLocalArray<Bytes>(depth + 1) + local[static_cast<size_t>(depth) % Bytes];
}

struct Recursion {
    int (*recurse)(int) = nullptr;
    size_t offset = 0;
};

LUMO_NOINLINE int overflow(const Recursion& recursion) {
    writeLine("crashing\tthread=%llu\n", GetCurrentThreadId());
    volatile char* lower = static_cast<volatile char*>(_alloca(recursion.offset + 16));
    lower[0] = 0;
    return recursion.recurse(0) + lower[0];
}

DWORD WINAPI overflowingThread(void* parameter) {
    return static_cast<DWORD>(overflow(*static_cast<const Recursion*>(parameter)));
}

// Runs with what stack the overflow left: a fixed line, no formatting.
LONG WINAPI hostOverflowHandler(EXCEPTION_POINTERS* exceptionPointers) {
    if (exceptionPointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
    static const char line[] = "host-overflow\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof(line) - 1, &written, nullptr);
    TerminateProcess(GetCurrentProcess(), HostOverflowExitCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

int usage() {
    writeLine("usage\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    zefr::Settings settings;
    settings.options = zefr::Option::CrashHandlers | zefr::Option::OnDemandDumps | zefr::Option::TerminateAfterCrash;
    Recursion recursion;
    size_t threadStack = 0;
    bool hostHandler = false;
    unsigned long frameKib = 0;
    for (int i = 1; i < argc; ++i) {
        if (!wcscmp(argv[i], L"--dir") && i + 1 < argc)
            settings.dumpDirectory = argv[++i];
        else if (!wcscmp(argv[i], L"--options") && i + 1 < argc)
            settings.options = static_cast<zefr::Option>(wcstoul(argv[++i], nullptr, 0));
        else if (!wcscmp(argv[i], L"--require-server"))
            settings.requireServer = true;
        else if (!wcscmp(argv[i], L"--thread") && i + 1 < argc)
            threadStack = wcstoul(argv[++i], nullptr, 0) * 1024;
        else if (!wcscmp(argv[i], L"--offset") && i + 1 < argc)
            recursion.offset = wcstoul(argv[++i], nullptr, 0);
        else if (!wcscmp(argv[i], L"--host-overflow-handler"))
            hostHandler = true;
        else if (argv[i][0] != L'-' && frameKib == 0)
            frameKib = wcstoul(argv[i], nullptr, 0);
        else
            return usage();
    }
    if (frameKib == 4)
        recursion.recurse = &recurseWithLocalArray<4 * 1024>;
    else if (frameKib == 8)
        recursion.recurse = &recurseWithLocalArray<8 * 1024>;
    if (!settings.dumpDirectory || !recursion.recurse) return usage();

    ZEFR_APPLICATION_INFORMATION_SHORT information = {};
    zefr::setProduct(information, L"zefr_overflow_host");
    zefr::Protection protection(settings, information);
    writeLine("init\thr=0x%llx\tserver_pid=%llu\n", static_cast<uint32_t>(protection.result()),
              zefr_getServerProcessID());
    if (!protection) return 3;
    if (hostHandler) AddVectoredExceptionHandler(0, &hostOverflowHandler);

    if (threadStack == 0) return overflow(recursion);
    velmor::lumo::osdep::UniqueHandle thread(
        CreateThread(nullptr, threadStack, &overflowingThread, &recursion, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread) return 4;
    if (WaitForSingleObject(thread.get(), ThreadWaitMilliseconds) != WAIT_OBJECT_0) return 5;
    DWORD exitCode = 0;
    GetExitCodeThread(thread.get(), &exitCode);
    // What a host that counts on its thread does: it goes on as if all was well.
    writeLine("thread-ended\texit=0x%llx\n", exitCode);
    return 0;
}
