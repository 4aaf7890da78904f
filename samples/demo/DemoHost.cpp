// zefr_demo: the smallest host that the library protects. It initialises the
// library with a dump directory, asks for a dump of itself while it runs,
// and then crashes with an access violation; the library writes a crash dump
// and ends the process.
//
//   zefr_demo.exe DUMP_DIRECTORY
#include "zefrInterface.h"

#include <stdio.h>
#include <wchar.h>

namespace {

void crashCallback(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers,
                   const ZEFR_DUMP_REQUEST_INFORMATION* request) {
    if (request != nullptr) {
        wprintf(L"zefr demo: dump %ls written on request (kind %u)\n", dumpId, request->kind);
    } else {
        DWORD code = exceptionPointers && exceptionPointers->ExceptionRecord
                         ? exceptionPointers->ExceptionRecord->ExceptionCode
                         : 0;
        wprintf(L"zefr demo: dump %ls written (exception 0x%08lx)\n", dumpId, static_cast<unsigned long>(code));
    }
    fflush(stdout);
}

// A function of its own in the dump, so that the reader names it: kept out
// of line whatever the optimiser would do.
#if defined(_MSC_VER)
#define DEMO_NOINLINE __declspec(noinline)
#else
#define DEMO_NOINLINE __attribute__((noinline))
#endif

DEMO_NOINLINE void crash() {
    // Through a volatile pointer, so that the compiler keeps the store.
    volatile int* volatile target = nullptr;
    *target = 42;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fwprintf(stderr, L"usage: zefr_demo DUMP_DIRECTORY\n");
        return 2;
    }
    const wchar_t* dumpDirectory = argv[1];
    // Unhandled-exception filter, invalid-parameter and pure-call handlers,
    // on-demand dumps, and the end of the process right after a crash dump.
    const uint32_t options = ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER | ZEFR_OPTION_INVALID_PARAMETER_HANDLER |
                             ZEFR_OPTION_PURECALL_HANDLER | ZEFR_OPTION_ON_DEMAND_DUMPS |
                             ZEFR_OPTION_TERMINATE_AFTER_CRASH;
    ZEFR_APPLICATION_INFORMATION information = {};
    wcscpy(information.text32, L"zefr demo");
    HRESULT result =
        zefr_initializeApplication2(dumpDirectory, &information, sizeof(information), 10, options, false, 1);
    if (result != S_OK) {
        wprintf(L"zefr demo: initialisation failed with 0x%08lx\n", static_cast<unsigned long>(result));
        return 1;
    }
    ZEFR_CallbackToken token = nullptr;
    zefr_setApplicationCallbacks2(nullptr, &crashCallback, nullptr, &token);
    wprintf(L"zefr demo: protected, dumps go to %ls\n", dumpDirectory);

    wchar_t path[1024] = L"";
    zefr_generateDumpFile(nullptr, nullptr, path, sizeof(path) / sizeof(path[0]));
    wprintf(L"zefr demo: on-demand dump: %ls\n", path[0] != L'\0' ? path : L"(none written)");

    // The next dump id is the name that the crash dump will get.
    wchar_t directory[1024], reportId[1024], dumpId[1024];
    if (zefr_getProcessReportDetails(directory, reportId, dumpId, 1024) == S_OK)
        wprintf(L"zefr demo: crash dump: %ls\\%ls\\%ls.dmp\n", directory, reportId, dumpId);
    wprintf(L"zefr demo: crashing now\n");
    fflush(stdout);
    crash();
    return 0;
}
