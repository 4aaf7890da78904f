#include "CrashModes.h"

#include "HostCallbacks.h"
#include "OutputLine.h"
#include "velmor/lumo/Compiler.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.h"
#include <limits.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// _purecall is what MSVC-compiled code calls for a pure virtual call;
// GCC-compiled code calls its own runtime instead, so the host calls the
// Universal CRT's one directly to stand for an MSVC module. MinGW's headers
// declare neither function.
#ifndef _MSC_VER
extern "C" void __cdecl _invalid_parameter_noinfo(void);
extern "C" int __cdecl _purecall(void);
#endif

namespace {

using velmor::lumo::osdep::UniqueHandle;

void announce(const char* mode) { OutputLine("crashing").text("mode", mode).number("thread", GetCurrentThreadId()); }

// Frames of 64 KiB: the stack probe of such a frame faults far below the
// guard page, and Wine then still has the stack to run the unhandled-exception
// filter. With small frames Wine usually cannot call the filter at all (it
// kills the thread and the process hangs while the library's handler thread
// lives); Windows calls the filter in both cases.
volatile int overflowDepthLimit = INT_MAX;

int overflowWithLargeFrames(int depth) {
    if (depth >= overflowDepthLimit) return 0;
    volatile char frame[64 * 1024];
    frame[0] = static_cast<char>(depth);
    frame[sizeof(frame) - 1] = static_cast<char>(depth);
    return overflowWithLargeFrames(depth + 1) + frame[depth % sizeof(frame)];
}

// Each runtime error is passed to the runtime from a function of its own,
// whose address the "crashing" line gives as caller: the dump's exception
// must point into it. The barrier after the call keeps the call from
// becoming a jump, which would leave the function's frame out.
LUMO_NOINLINE void passInvalidParameterWithoutDetails() {
    _invalid_parameter_noinfo();
    LUMO_COMPILER_BARRIER();
}

LUMO_NOINLINE void copyFromNull() {
    wchar_t destination[2] = {};
    const wchar_t* volatile source = nullptr;
    wcscpy_s(destination, 2, source);
    LUMO_COMPILER_BARRIER();
}

LUMO_NOINLINE void callPureVirtual() {
    _purecall();
    LUMO_COMPILER_BARRIER();
}

void announceCaller(const char* mode, void (*caller)()) {
    OutputLine("crashing")
        .text("mode", mode)
        .number("thread", GetCurrentThreadId())
        .hex("caller", reinterpret_cast<uintptr_t>(caller));
}

DWORD WINAPI crashingThread(void*) {
    announce("thread-access-violation");
    raiseAccessViolation();
    return 0;
}

// Threads that fault together: each waits for the starting signal, so that
// they all meet the library at about the same moment.
DWORD WINAPI faultOnSignal(void* start) {
    WaitForSingleObject(static_cast<HANDLE>(start), INFINITE);
    raiseAccessViolation();
    return 0;
}

DWORD WINAPI cleanUp(void*) {
    zefr_cleanup();
    return 0;
}

bool crashManyThreadsAtOnce(unsigned count) {
    if (count == 0 || count > 64) return false;
    UniqueHandle start(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!start) return false;
    UniqueHandle threads[64];
    for (unsigned i = 0; i < count; ++i) {
        threads[i].reset(CreateThread(nullptr, 0, &faultOnSignal, start.get(), 0, nullptr));
        if (!threads[i]) return false;
    }
    OutputLine("crashing").text("mode", "threads").number("count", count).number("thread", GetCurrentThreadId());
    SetEvent(start.get());
    // The process ends with the first crash that the library handles.
    for (unsigned i = 0; i < count; ++i) WaitForSingleObject(threads[i].get(), INFINITE);
    return true;
}

}  // namespace

bool crashNamed(const char* mode) {
    if (strcmp(mode, "none") == 0) return true;
    if (strcmp(mode, "access-violation") == 0) {
        announce(mode);
        raiseAccessViolation();
    } else if (strcmp(mode, "stack-overflow") == 0) {
        announce(mode);
        overflowWithLargeFrames(0);
    } else if (strcmp(mode, "invalid-parameter") == 0) {
        announceCaller(mode, &passInvalidParameterWithoutDetails);
        passInvalidParameterWithoutDetails();
    } else if (strcmp(mode, "invalid-parameter-crt") == 0) {
        announceCaller(mode, &copyFromNull);
        copyFromNull();
    } else if (strcmp(mode, "purecall") == 0) {
        announceCaller(mode, &callPureVirtual);
        callPureVirtual();
    } else if (strcmp(mode, "breakpoint") == 0) {
        announce(mode);
        DebugBreak();
    } else if (strncmp(mode, "threads-", 8) == 0) {
        if (!crashManyThreadsAtOnce(static_cast<unsigned>(strtoul(mode + 8, nullptr, 10)))) return false;
    } else if (strcmp(mode, "heap-locked") == 0) {
        // The crashing thread holds the process heap's lock, as a thread that
        // faults inside an allocation does.
        announce(mode);
        HeapLock(GetProcessHeap());
        raiseAccessViolation();
    } else if (strcmp(mode, "heap-locked-cleanup") == 0) {
        // Another thread cleans up while this one holds the heap's lock and
        // then faults: the cleanup frees memory, so it waits for this thread,
        // which must not wait for the cleanup in turn.
        announce(mode);
        HeapLock(GetProcessHeap());
        UniqueHandle cleaner(CreateThread(nullptr, 0, &cleanUp, nullptr, 0, nullptr));
        if (!cleaner) return false;
        // Gives the cleanup a head start; either order must end the process.
        WaitForSingleObject(cleaner.get(), 500);
        raiseAccessViolation();
    } else if (strcmp(mode, "dllmain") == 0) {
        // A DLL whose entry routine faults, run with the loader lock held.
        announce(mode);
        HMODULE module = LoadLibraryW(L"zefr_test_crashing_dll.dll");
        OutputLine("dll-loaded").text("loaded", module ? "yes" : "no").number("error", GetLastError());
    } else if (strcmp(mode, "thread-access-violation") == 0) {
        UniqueHandle thread(CreateThread(nullptr, 0, &crashingThread, nullptr, 0, nullptr));
        if (!thread) return false;
        WaitForSingleObject(thread.get(), INFINITE);
    } else {
        return false;
    }
    OutputLine("crash-returned").text("mode", mode);
    return true;
}
