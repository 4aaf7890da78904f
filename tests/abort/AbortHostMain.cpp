// zefr_abort_host: a host that dies of an abort or of an invalid parameter,
// built twice from this one file: against the Universal CRT, as MSVC /MD
// hosts are (zefr_abort_host_ucrt.exe), and against msvcrt.dll, MinGW's
// default runtime (zefr_abort_host_msvcrt.exe). Both link the DLL through
// its import library, like any host.
//
//   zefr_abort_host_*.exe --dir PATH --options N [--require-server]
//                         [--host-handler] [--install-abort-handler] ACTION
//   --host-handler           install the host's own SIGABRT handler before
//                            the library
//   --install-abort-handler  zefr_installAbortHandler after initialising, as a
//                            host with a static runtime does
//   ACTION  abort | throw (uncaught) | strcpy_s (an overflow)
//
// Lines on standard output, "event<TAB>key=value...": start, init, dying,
// crash (the crash callback 2), host-sigabrt, returned (the overflowing call
// came back). Each is written at once with one WriteFile.
#include <windows.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <stdexcept>

#include "zefrInterface.h"

namespace {

#ifdef _UCRT
const char RuntimeName[] = "ucrt";
#else
const char RuntimeName[] = "msvcrt";
#endif

void writeLine(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

void hostAbortHandler(int) {
    char line[128];
    snprintf(line, sizeof(line), "host-sigabrt\tthread=%lu\n", GetCurrentThreadId());
    writeLine(line);
}

void crashCallback2(const wchar_t* dumpId, EXCEPTION_POINTERS* pointers, const ZEFR_DUMP_REQUEST_INFORMATION*) {
    char line[256];
    unsigned long code = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : 0;
    unsigned long long address =
        pointers && pointers->ExceptionRecord
            ? static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointers->ExceptionRecord->ExceptionAddress))
            : 0;
    snprintf(line, sizeof(line), "crash\tdump_id=%ls\tcode=0x%lx\taddress=0x%llx\tthread=%lu\n", dumpId ? dumpId : L"",
             code, address, GetCurrentThreadId());
    writeLine(line);
}

int usage() {
    writeLine("usage\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* directory = nullptr;
    unsigned long options = 0;
    bool requireServer = false, hostHandler = false, installAbortHandler = false;
    const wchar_t* action = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!wcscmp(argv[i], L"--dir") && i + 1 < argc)
            directory = argv[++i];
        else if (!wcscmp(argv[i], L"--options") && i + 1 < argc)
            options = wcstoul(argv[++i], nullptr, 0);
        else if (!wcscmp(argv[i], L"--require-server"))
            requireServer = true;
        else if (!wcscmp(argv[i], L"--host-handler"))
            hostHandler = true;
        else if (!wcscmp(argv[i], L"--install-abort-handler"))
            installAbortHandler = true;
        else if (argv[i][0] != L'-' && !action)
            action = argv[i];
        else
            return usage();
    }
    if (!directory || !action) return usage();

    char line[256];
    snprintf(line, sizeof(line), "start\tpid=%lu\tthread=%lu\truntime=%s\n", GetCurrentProcessId(),
             GetCurrentThreadId(), RuntimeName);
    writeLine(line);
    if (hostHandler) signal(SIGABRT, &hostAbortHandler);

    static ZEFR_APPLICATION_INFORMATION information;
    HRESULT hr =
        zefr_initializeApplication2(directory, &information, sizeof(information), 0, options, requireServer, 1);
    ZEFR_CallbackToken token = nullptr;
    zefr_setApplicationCallbacks2(nullptr, &crashCallback2, nullptr, &token);
    snprintf(line, sizeof(line), "init\thr=0x%lx\n", static_cast<unsigned long>(hr));
    writeLine(line);
    if (installAbortHandler) {
        // Here it replaces the library's own handler in this runtime, so the
        // exported entry point answers the abort.
        ZEFR_AbortHandler replaced = zefr_installAbortHandler();
        snprintf(line, sizeof(line), "installed\treplaced=0x%llx\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(replaced)));
        writeLine(line);
    }

    snprintf(line, sizeof(line), "dying\tthread=%lu\n", GetCurrentThreadId());
    writeLine(line);
    if (!wcscmp(action, L"abort")) abort();
    if (!wcscmp(action, L"throw")) throw std::runtime_error("nobody catches this");
    if (!wcscmp(action, L"strcpy_s")) {
        char small[4];
        int result = strcpy_s(small, sizeof(small), "longer than four");
        snprintf(line, sizeof(line), "returned\tcode=%d\n", result);
        writeLine(line);
        return 0;
    }
    return usage();
}
