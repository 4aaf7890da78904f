// zefr_unwind_host DUMP_DIRECTORY: a host that the library protects (dumps
// written in-process), with a worker thread parked in a function of its
// own, that crashes three named functions deep: outerFunction calls
// middleFunction calls innerFunction, which writes through a null pointer.
// It prints the worker's thread id and the path the crash dump will have,
// then crashes; the library writes the dump and ends the process.
#include "zefrInterface.h"

#include <stdio.h>

#include "velmor/lumo/Compiler.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace unwindhost {

volatile int* volatile target = nullptr;
volatile int depthReached = 0;
using velmor::lumo::osdep::UniqueHandle;
UniqueHandle workerParked;
UniqueHandle neverSet;

// Each function does something after its call, so that no call becomes a
// jump and every caller keeps its frame.
LUMO_NOINLINE void innerFunction(int depth) {
    depthReached = depth;
    *target = depth;
}

LUMO_NOINLINE void middleFunction(int depth) {
    innerFunction(depth + 1);
    depthReached = depth;
}

LUMO_NOINLINE void outerFunction(int depth) {
    middleFunction(depth + 1);
    depthReached = depth;
}

LUMO_NOINLINE void parkWorker() {
    SetEvent(workerParked.get());
    WaitForSingleObject(neverSet.get(), INFINITE);
    depthReached = -1;
}

DWORD WINAPI workerMain(void*) {
    parkWorker();
    return 0;
}

}  // namespace unwindhost

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fwprintf(stderr, L"usage: zefr_unwind_host DUMP_DIRECTORY\n");
        return 2;
    }
    const uint32_t options = ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER | ZEFR_OPTION_TERMINATE_AFTER_CRASH;
    ZEFR_APPLICATION_INFORMATION information = {};
    HRESULT result = zefr_initializeApplication2(argv[1], &information, sizeof(information), 10, options, false, 1);
    if (result != S_OK) {
        wprintf(L"unwind-host initialisation-failed 0x%08lx\n", static_cast<unsigned long>(result));
        return 1;
    }
    unwindhost::workerParked.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    unwindhost::neverSet.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD workerId = 0;
    unwindhost::UniqueHandle worker(CreateThread(nullptr, 0, &unwindhost::workerMain, nullptr, 0, &workerId));
    if (!unwindhost::workerParked || !unwindhost::neverSet || !worker ||
        WaitForSingleObject(unwindhost::workerParked.get(), 30000) != WAIT_OBJECT_0) {
        wprintf(L"unwind-host worker-failed\n");
        return 1;
    }
    wchar_t directory[1024], reportId[1024], dumpId[1024];
    if (zefr_getProcessReportDetails(directory, reportId, dumpId, 1024) != S_OK) {
        wprintf(L"unwind-host no-report-details\n");
        return 1;
    }
    wprintf(L"unwind-host worker %lu\n", static_cast<unsigned long>(workerId));
    wprintf(L"unwind-host dump %ls\\%ls\\%ls.dmp\n", directory, reportId, dumpId);
    fflush(stdout);
    unwindhost::outerFunction(argc);
    return 0;
}
