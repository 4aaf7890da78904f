// zefr_server_death_host: a host that requires the crash server and then
// crashes or asks for an on-demand dump, while a second thread of its own
// keeps counting. Lines on standard output, "event<TAB>key=value...":
//   ready     pid=N              registered, the counter runs
//   crash-callback dump_id=ID    the crash callback (ID empty: no dump)
//   generate  path=P             zefr_generateDumpFile returned (P empty: no dump)
//   counter   advanced=0|1       the second thread still ran afterwards
// Usage: zefr_server_death_host DUMP_DIRECTORY crash|generate
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zefrInterface.h"

namespace {

// One whole line per WriteFile, from a buffer on the stack.
void say(const char* format, ...) {
    char line[700];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof(line) - 1, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    if (length > static_cast<int>(sizeof(line)) - 2) length = static_cast<int>(sizeof(line)) - 2;
    line[length++] = '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

void narrow(const wchar_t* text, char (&out)[300]) {
    out[0] = '\0';
    if (text != nullptr) WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof(out), nullptr, nullptr);
}

volatile LONG counter = 0;

DWORD WINAPI count(void*) {
    for (;;) {
        InterlockedIncrement(&counter);
        Sleep(5);
    }
}

void crashCallback(const wchar_t* dumpId, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {
    char id[300];
    narrow(dumpId, id);
    say("crash-callback\tdump_id=%s", id);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 || (wcscmp(argv[2], L"crash") != 0 && wcscmp(argv[2], L"generate") != 0)) {
        say("usage");
        return 2;
    }
    const bool crash = wcscmp(argv[2], L"crash") == 0;
    static ZEFR_APPLICATION_INFORMATION_SHORT information = {};
    wcscpy(information.text32, L"zefr_server_death_host");
    // Crash: all three handlers, the process ends with the exception code.
    // On demand: dumps on request.
    const uint32_t options = crash ? 0x1007u : 0x11u;
    HRESULT result = zefr_initializeApplication2(argv[1], &information, sizeof(information), 0, options, true, 1);
    if (result != S_OK) {
        say("init\thr=0x%lx", static_cast<unsigned long>(result));
        return 3;
    }
    ZEFR_CallbackToken token = nullptr;
    zefr_setApplicationCallbacks2(nullptr, &crashCallback, nullptr, &token);
    HANDLE second = CreateThread(nullptr, 0, &count, nullptr, 0, nullptr);
    if (second == nullptr) return 4;
    say("ready\tpid=%lu\tthread=%lu", GetCurrentProcessId(), GetCurrentThreadId());
    if (crash) {
        *static_cast<volatile int*>(nullptr) = 1;
        return 5;
    }
    wchar_t path[260] = L"";
    zefr_generateDumpFile(nullptr, nullptr, path, 260);
    char text[300];
    narrow(path, text);
    say("generate\tpath=%s", text);
    // The other thread runs again: its counter moves within the bound.
    const LONG before = counter;
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (counter == before && GetTickCount64() < deadline) Sleep(1);
    say("counter\tadvanced=%d", counter != before ? 1 : 0);
    return 0;
}
