// zefr_stack_host: a host of the library that crashes with little stack left.
//
//   zefr_stack_host --dir PATH [--options N] [--require-server] ACTION
//   ACTION  --filter-with-stack-left BYTES
//               calls the library's filter (a made-up access violation) on a
//               new thread from a frame with that much stack left, and says
//               how much stack the call took
//           --overflow-thread STACK_KIB FRAME_KIB
//               a thread with that stack reservation recurses with frames of
//               that size until its stack overflows; the main thread waits
//               for it and returns 0
//           --overflow-main FRAME_KIB
//               the same on the main thread
//
// Output: one line per event, "event<TAB>key=value...", written at once.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "tests/host/OutputLine.h"
#include "tests/stack/StackProbe.h"
#include "velmor/lumo/Compiler.h"
#include "zefrInterface.h"

namespace {

// ---- The library's filter with little stack left ----

struct FilterCall {
    ZEFR_UnhandledExceptionFilter filter = nullptr;
    EXCEPTION_RECORD record = {};
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {&record, &context};
    LONG result = 0;
};

void callFilter(void* parameter) {
    auto* call = static_cast<FilterCall*>(parameter);
    RtlCaptureContext(&call->context);
    call->record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    call->record.ExceptionAddress = reinterpret_cast<void*>(call->context.Rip);
    call->result = call->filter(&call->pointers);
}

struct FilterThread {
    size_t stackLeft = 0;
};

DWORD WINAPI filterThread(void* parameter) {
    const auto* settings = static_cast<const FilterThread*>(parameter);
    FilterCall call;
    call.filter = zefr_getUnhandledExceptionHandler();
    OutputLine("crashing").number("thread", GetCurrentThreadId());
    zefr_stack::StackUse use = zefr_stack::callWithStackLeft(settings->stackLeft, &callFilter, &call);
    OutputLine("filter")
        .number("positioned", use.positioned ? 1 : 0)
        .number("result", static_cast<uint64_t>(call.result))
        .number("left", use.left)
        .number("used", use.used)
        .number("reached_floor", use.reachedFloor ? 1 : 0);
    return 0;
}

int filterWithStackLeft(size_t stackLeft) {
    FilterThread settings = {stackLeft};
    HANDLE thread = CreateThread(nullptr, 0, &filterThread, &settings, 0, nullptr);
    if (!thread) return 2;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return 0;
}

// ---- Stack overflows ----

volatile size_t frameBytes = 8 * 1024;
volatile int depthLimit = 1 << 30;  // never reached: the stack ends first

// A frame of frameBytes, touched at both ends so that none of it is left out.
LUMO_NOINLINE int recurse(int depth) {
    if (depth >= depthLimit) return 0;
    volatile char* frame = static_cast<volatile char*>(_alloca(frameBytes));
    frame[0] = static_cast<char>(depth);
    frame[frameBytes - 1] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

DWORD WINAPI overflowingThread(void*) {
    OutputLine("crashing").number("thread", GetCurrentThreadId());
    return static_cast<DWORD>(recurse(0));
}

int overflowOnThread(size_t stackBytes) {
    HANDLE thread =
        CreateThread(nullptr, stackBytes, &overflowingThread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return 2;
    WaitForSingleObject(thread, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    // What a host does that counts on its thread: it goes on as if all was well.
    OutputLine("thread-ended").hex("exit", exitCode);
    return 0;
}

int usage(const char* why) {
    fprintf(stderr, "zefr_stack_host: %s\n", why);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* directory = nullptr;
    uint32_t options = ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER;
    bool requireServer = false;
    int next = 1;
    for (; next < argc; ++next) {
        if (wcscmp(argv[next], L"--dir") == 0 && next + 1 < argc)
            directory = argv[++next];
        else if (wcscmp(argv[next], L"--options") == 0 && next + 1 < argc)
            options = static_cast<uint32_t>(wcstoul(argv[++next], nullptr, 0));
        else if (wcscmp(argv[next], L"--require-server") == 0)
            requireServer = true;
        else
            break;
    }
    if (next >= argc) return usage("no action");
    static ZEFR_APPLICATION_INFORMATION information = {};
    wcscpy(information.text32, L"zefr_stack_host");
    HRESULT result =
        zefr_initializeApplication2(directory, &information, sizeof(information), 10, options, requireServer, 1);
    OutputLine("init").hex("hr", static_cast<uint32_t>(result)).number("server_pid", zefr_getServerProcessID());
    if (FAILED(result)) return 3;

    const wchar_t* action = argv[next];
    auto number = [&](int offset) { return next + offset < argc ? wcstoul(argv[next + offset], nullptr, 0) : 0ul; };
    if (wcscmp(action, L"--filter-with-stack-left") == 0) return filterWithStackLeft(number(1));
    if (wcscmp(action, L"--overflow-thread") == 0) {
        frameBytes = number(2) * 1024;
        return overflowOnThread(number(1) * 1024);
    }
    if (wcscmp(action, L"--overflow-main") == 0) {
        frameBytes = number(1) * 1024;
        OutputLine("crashing").number("thread", GetCurrentThreadId());
        return recurse(0);
    }
    return usage("unknown action");
}
