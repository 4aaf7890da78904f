// zefr_signature_host DUMP_DIRECTORY KIND: a host that the library protects
// (dumps written in-process), built twice from this file: the second build
// has more code before the functions that crash, so that every address
// differs, and does the same. It prints where the dump will go, then
// crashes as KIND says:
//   null      outerFunction calls middleFunction calls innerFunction, which
//             writes through a null pointer
//   divide    outerFunction calls divideFunction, which divides by zero
//   overflow  recurse calls itself with frames of 64 KiB until the stack
//             ends; the stack probe (___chkstk_ms) faults
//   worker    the null crash on a thread started after the library's own
#include "zefrInterface.h"

#include <stdio.h>
#include <wchar.h>

#include "velmor/lumo/Compiler.h"

namespace signaturehost {

volatile int* volatile target = nullptr;
volatile int divisor = 0;
volatile int sink = 0;
volatile int depthLimit = 1 << 30;  // never reached: the stack ends first

#ifdef ZEFR_SIGNATURE_HOST_SECOND_BUILD
// Code that only the second build has, ahead of the rest.
LUMO_NOINLINE int checksum(const wchar_t* text) {
    int sum = 0;
    for (; *text; ++text) sum = sum * 31 + *text;
    return sum;
}

LUMO_NOINLINE int spread(int value) {
    for (int i = 0; i < 8; ++i) value ^= value << 3 | value >> 5;
    return value;
}
#endif

// Each function does something after its call, so that no call becomes a
// jump and every caller keeps its frame.
LUMO_NOINLINE void innerFunction(int depth) {
    sink = depth;
    *target = depth;
}

LUMO_NOINLINE void middleFunction(int depth) {
    innerFunction(depth + 1);
    sink = depth;
}

LUMO_NOINLINE void divideFunction(int depth) {
    sink = depth / divisor;
    sink = depth;
}

LUMO_NOINLINE void outerFunction(int depth, bool divide) {
    if (divide)
        divideFunction(depth + 1);
    else
        middleFunction(depth + 1);
    sink = depth;
}

LUMO_NOINLINE int recurse(int depth) {
    if (depth >= depthLimit) return 0;
    volatile char frame[64 * 1024];
    frame[0] = static_cast<char>(depth);
    frame[sizeof frame - 1] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

DWORD WINAPI workerMain(void* parameter) {
    outerFunction(*static_cast<int*>(parameter), false);
    return 0;
}

}  // namespace signaturehost

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fwprintf(stderr, L"usage: zefr_signature_host DUMP_DIRECTORY null|divide|overflow|worker\n");
        return 2;
    }
#ifdef ZEFR_SIGNATURE_HOST_SECOND_BUILD
    signaturehost::sink = signaturehost::spread(signaturehost::checksum(argv[2]));
#endif
    const uint32_t options = ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER | ZEFR_OPTION_TERMINATE_AFTER_CRASH;
    ZEFR_APPLICATION_INFORMATION information = {};
    HRESULT result = zefr_initializeApplication2(argv[1], &information, sizeof(information), 10, options, false, 1);
    if (result != S_OK) {
        wprintf(L"signature-host initialisation-failed 0x%08lx\n", static_cast<unsigned long>(result));
        return 1;
    }
    wchar_t directory[1024], reportId[1024], dumpId[1024];
    if (zefr_getProcessReportDetails(directory, reportId, dumpId, 1024) != S_OK) {
        wprintf(L"signature-host no-report-details\n");
        return 1;
    }
    wprintf(L"signature-host dump %ls\\%ls\\%ls.dmp\n", directory, reportId, dumpId);
    fflush(stdout);
    if (wcscmp(argv[2], L"overflow") == 0) return signaturehost::recurse(argc);
    if (wcscmp(argv[2], L"worker") == 0) {
        HANDLE worker = CreateThread(nullptr, 0, &signaturehost::workerMain, &argc, 0, nullptr);
        // The crash ends the process; the wait is bounded all the same.
        if (worker) WaitForSingleObject(worker, 60000);
        return 1;
    }
    signaturehost::outerFunction(argc, wcscmp(argv[2], L"divide") == 0);
    return 0;
}
