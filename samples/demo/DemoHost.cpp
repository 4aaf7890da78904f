// zefr_demo: the smallest host that the library protects, written with the
// C++ layer. It initialises the library with a dump directory, asks for a
// dump of itself while it runs, and then crashes with an access violation;
// the library (or the crash server, when one runs) writes a crash dump and
// the process ends.
//
//   zefr_demo.exe DUMP_DIRECTORY
#include "zefrInterface.hpp"

#include <stdio.h>
#include <wchar.h>

namespace {

// The handler's dump subdirectory, <dump directory>\<report id>, prepared
// before any crash: the crash callback only adds the dump id it is given.
// That id names the dump just written in both modes, whereas the report
// details' dump id is the next dump's in-process and the last one's in
// server mode.
wchar_t handlerDirectory[2 * zefr::ReportDetails::Capacity + 2] = L"";

void crashCallback(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers,
                   const ZEFR_DUMP_REQUEST_INFORMATION* request) {
    if (request != nullptr) {
        wprintf(L"zefr demo: dump %ls written on request (kind %u)\n", dumpId, request->kind);
    } else {
        DWORD code = exceptionPointers && exceptionPointers->ExceptionRecord
                         ? exceptionPointers->ExceptionRecord->ExceptionCode
                         : 0;
        wprintf(L"zefr demo: dump %ls written (exception 0x%08lx)\n", dumpId, static_cast<unsigned long>(code));
        wprintf(L"zefr demo: crash dump: %ls\\%ls.dmp\n", handlerDirectory, dumpId);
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
    zefr::Settings settings;
    settings.dumpDirectory = argv[1];
    settings.maximumDumpCount = 10;  // the newest 10 runs' handler directories stay
    // The three crash entry points, on-demand dumps, and the end of the
    // process right after a crash dump.
    settings.options = zefr::Option::CrashHandlers | zefr::Option::OnDemandDumps | zefr::Option::TerminateAfterCrash;
    ZEFR_APPLICATION_INFORMATION information = {};
    zefr::setProduct(information, L"zefr demo");
    zefr::setVersion(information, L"" ZEFR_VERSION_STRING);

    zefr::Protection protection(settings, information);
    if (FAILED(protection.result())) {
        wprintf(L"zefr demo: not protected: initialisation failed with %ls (0x%08lx)\n", protection.resultText(),
                static_cast<unsigned long>(protection.result()));
        return 1;
    }
    // S_FALSE: another handler was active and protects the process with its
    // own settings; the guard leaves it alone.
    if (!protection) wprintf(L"zefr demo: another handler is active; its settings are in force\n");
    zefr::Callbacks callbacks(nullptr, &crashCallback);
    wprintf(L"zefr demo: protected, dumps go to %ls\n", settings.dumpDirectory);
    const zefr::ReportDetails details = zefr::reportDetails();
    if (details.result == S_OK)
        swprintf(handlerDirectory, sizeof(handlerDirectory) / sizeof(handlerDirectory[0]), L"%ls\\%ls",
                 details.dumpDirectory, details.reportId);
    wprintf(L"zefr demo: %ls mode, this run's dumps go to %ls\n",
            zefr_getServerProcessID() != 0 ? L"server" : L"in-process", handlerDirectory);

    const zefr::OnDemandDump dump = zefr::generateDump();
    if (dump)
        wprintf(L"zefr demo: on-demand dump: %ls\n", dump.path);
    else
        wprintf(L"zefr demo: on-demand dump: none written (%ls)\n", zefr::noDumpText(dump.reason));

    wprintf(L"zefr demo: crashing now\n");
    fflush(stdout);
    crash();
    return 0;
}
