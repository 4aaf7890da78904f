/* zefr_c_host: a C host protected by zefrInterface.dll.
 *
 *   zefr_c_host DUMP_DIRECTORY [crash]
 *
 * It initialises the library for an existing dump directory (an absolute
 * path with at least two backslashes, such as C:\dumps\myapp), asks for a
 * dump of itself and prints where it went; with "crash" it then writes
 * through a null pointer, and the library leaves a crash dump and ends the
 * process with the exception code.
 */
#include "zefrInterface.h"

#include <stdio.h>
#include <string.h>

/* Runs after every dump attempt: for an on-demand dump on the calling thread,
 * for a crash on the library's handler thread. Only short, safe work here. */
static void onDump(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers,
                   const ZEFR_DUMP_REQUEST_INFORMATION* request) {
    unsigned long code = 0;
    if (exceptionPointers != NULL && exceptionPointers->ExceptionRecord != NULL)
        code = (unsigned long)exceptionPointers->ExceptionRecord->ExceptionCode;
    printf("zefr c host: dump %ls (%s, exception 0x%08lx)\n", dumpId, request != NULL ? "on request" : "crash", code);
    fflush(stdout);
}

static void crash(void) {
    volatile int* volatile target = NULL;
    *target = 1;
}

/* Holds any dump path: no path that Windows opens is longer than 32767
 * characters. */
static wchar_t path[32768];

int main(int argc, char** argv) {
    wchar_t dumpDirectory[MAX_PATH];
    ZEFR_CallbackToken token = NULL;
    ZEFR_APPLICATION_INFORMATION_SHORT information;
    uint32_t options;
    HRESULT result;

    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "crash") != 0)) {
        fprintf(stderr, "usage: zefr_c_host DUMP_DIRECTORY [crash]\n");
        return 2;
    }
    if (MultiByteToWideChar(CP_ACP, 0, argv[1], -1, dumpDirectory, MAX_PATH) == 0) {
        fprintf(stderr, "zefr c host: the dump directory is too long\n");
        return 2;
    }

    /* The record describes the host to the crash server; the library itself
     * reads none of it. */
    memset(&information, 0, sizeof information);
    wcscpy(information.text32, L"zefr C sample host");

    options = ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER | ZEFR_OPTION_INVALID_PARAMETER_HANDLER |
              ZEFR_OPTION_PURECALL_HANDLER | ZEFR_OPTION_ON_DEMAND_DUMPS | ZEFR_OPTION_TERMINATE_AFTER_CRASH;
    /* Keep at most 10 entries in the dump directory; no crash server needed. */
    result = zefr_initializeApplication2(dumpDirectory, &information, sizeof information, 10, options, false, 1);
    if (FAILED(result)) {
        fprintf(stderr, "zefr c host: not protected: zefr_initializeApplication2 failed: 0x%08lx\n",
                (unsigned long)result);
        return 1;
    }
    /* S_FALSE: another handler was active (one that a plug-in host made,
     * say); it protects the process with its own settings and stays, and
     * this host must not clean it up. */
    if (result == S_FALSE) printf("zefr c host: another handler is active; its settings are in force\n");
    zefr_setApplicationCallbacks2(NULL, onDump, NULL, &token);

    zefr_generateDumpFile(NULL, NULL, path, sizeof path / sizeof path[0]);
    printf("zefr c host: on-demand dump: %ls\n", path[0] != L'\0' ? path : L"(none written)");
    fflush(stdout);

    if (argc == 3) {
        printf("zefr c host: crashing now\n");
        fflush(stdout);
        crash();
    }
    zefr_clearApplicationCallbacks(token);
    if (result == S_OK) zefr_cleanup();
    return 0;
}
