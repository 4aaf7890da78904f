// zefr_bench_host.exe: the host of the benchmarks against a bare process. It
// imports only kernel32 and the C runtime; in its bare modes it never loads
// zefrInterface.dll, in its protected modes it loads it at run time, so the
// two differ in nothing but the library.
//
//   bare [modules]         ends at once; with "modules" it first loads what
//                          the initialised library loads (libraryModules)
//   load                   loads the library, prints the modules loaded
//                          ("modules\tcount=N\tnames=..."), ends
//   protected DIR [server] loads the library, initialises it (in-process, or
//                          requiring a server) and ends
//   dump-bare DIR [modules]
//                          writes a dump of itself with MiniDumpWriteDump, as
//                          a host without the library would, with "modules"
//                          after loading what the initialised library loads
//   dump-protected DIR [server]
//                          initialises the library and has it write an
//                          on-demand dump (in-process, or by the server)
//   wait-bare NAME         prints where its crash fields are, sets NAME-ready,
//                          and waits for NAME-done (a helper dumps it meanwhile)
//
// The dump modes print "dump\tms=N" (the dump alone) and the modules loaded
// at that moment, "modules\tcount=N\tnames=..."; exit code 0 when all went.
#include <windows.h>
#include <dbghelp.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "zefrInterface.h"

namespace {

double milliseconds(LONGLONG from, LONGLONG to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to - from) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

LONGLONG counter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Closes a handle when it goes.
class Owned {
public:
    explicit Owned(HANDLE handle) : handle_(handle) {}
    ~Owned() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

void printModules() {
    Owned snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0));
    if (!snapshot) return;
    MODULEENTRY32W entry;
    entry.dwSize = sizeof(entry);
    int count = 0;
    wchar_t names[4096] = L"";
    for (BOOL more = Module32FirstW(snapshot.get(), &entry); more; more = Module32NextW(snapshot.get(), &entry)) {
        ++count;
        if (wcslen(names) + wcslen(entry.szModule) + 2 < sizeof(names) / sizeof(names[0])) {
            if (names[0] != L'\0') wcscat(names, L",");
            wcscat(names, entry.szModule);
        }
    }
    printf("modules\tcount=%d\tnames=%ls\n", count, names);
}

// What the library, once initialised in-process, has loaded beside itself:
// its imports (advapi32), its task memory's module (COM), rpcrt4, and the
// system's dump writer.
bool loadLibraryModules() {
    const wchar_t* modules[] = {L"advapi32.dll", L"api-ms-win-core-com-l1-1-0.dll", L"rpcrt4.dll", L"dbghelp.dll"};
    for (const wchar_t* name : modules)
        if (LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr) return false;
    return true;
}

// The library, loaded from beside this program; its entry points by name.
struct Library {
    HMODULE module = nullptr;
    decltype(&zefr_initializeApplication2) initialize = nullptr;
    decltype(&zefr_generateDumpFile) generateDump = nullptr;
    decltype(&zefr_getServerProcessID) serverProcessId = nullptr;

    bool load() {
        wchar_t path[MAX_PATH];
        DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
        while (length > 0 && path[length - 1] != L'\\') --length;
        if (length == 0 || length + 20 >= MAX_PATH) return false;
        wcscpy(path + length, L"zefrInterface.dll");
        module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module == nullptr) return false;
        initialize = reinterpret_cast<decltype(initialize)>(
            reinterpret_cast<void*>(GetProcAddress(module, "zefr_initializeApplication2")));
        generateDump = reinterpret_cast<decltype(generateDump)>(
            reinterpret_cast<void*>(GetProcAddress(module, "zefr_generateDumpFile")));
        serverProcessId = reinterpret_cast<decltype(serverProcessId)>(
            reinterpret_cast<void*>(GetProcAddress(module, "zefr_getServerProcessID")));
        return initialize != nullptr && generateDump != nullptr && serverProcessId != nullptr;
    }

    // In-process, or through a server that must be there.
    bool initializeIn(const wchar_t* directory, bool server) const {
        static ZEFR_APPLICATION_INFORMATION information = {};
        wcscpy(information.text32, L"zefr_bench_host");
        const HRESULT result =
            initialize(directory, &information, sizeof(information), 0,
                       ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER | ZEFR_OPTION_ON_DEMAND_DUMPS, server, 1);
        return result == S_OK && (serverProcessId() != 0) == server;
    }
};

int protectedStart(const wchar_t* directory, bool server) {
    Library library;
    if (!library.load()) return 3;
    return library.initializeIn(directory, server) ? 0 : 4;
}

using MiniDumpWriter = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                     PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// What a host without the library does for a dump of itself: the system's
// writer from the system folder, a made-up exception from this thread, the
// library's two user streams' sizes.
int bareDump(const wchar_t* directory, bool withLibraryModules) {
    if (withLibraryModules && !loadLibraryModules()) return 3;
    HMODULE dbghelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dbghelp == nullptr) return 3;
    auto writer =
        reinterpret_cast<MiniDumpWriter>(reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
    if (writer == nullptr) return 3;
    wchar_t path[MAX_PATH];
    _snwprintf(path, MAX_PATH, L"%ls\\bare-%lu.dmp", directory, GetCurrentProcessId());
    const LONGLONG start = counter();
    Owned file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 4;
    EXCEPTION_RECORD record = {};
    CONTEXT context = {};
    RtlCaptureContext(&context);
    record.NumberParameters = 1;
    EXCEPTION_POINTERS pointers = {&record, &context};
    static ZEFR_ASSERTION_INFORMATION assertion = {};
    uint32_t threadIds[3] = {3, GetCurrentThreadId(), 0};
    MINIDUMP_USER_STREAM streams[2] = {{ZEFR_STREAM_THREAD_AND_EXCEPTION, sizeof(threadIds), threadIds},
                                       {ZEFR_STREAM_ASSERTION_INFORMATION, sizeof(assertion), &assertion}};
    MINIDUMP_USER_STREAM_INFORMATION userStreams = {2, streams};
    MINIDUMP_EXCEPTION_INFORMATION exception = {GetCurrentThreadId(), &pointers, FALSE};
    const BOOL written = writer(GetCurrentProcess(), GetCurrentProcessId(), file.get(), MiniDumpNormal, &exception,
                                &userStreams, nullptr);
    const double elapsed = milliseconds(start, counter());
    if (!written) return 5;
    printf("dump\tms=%.1f\n", elapsed);
    printModules();
    return 0;
}

int protectedDump(const wchar_t* directory, bool server) {
    Library library;
    if (!library.load()) return 3;
    if (!library.initializeIn(directory, server)) return 4;
    wchar_t path[1024] = L"";
    const LONGLONG start = counter();
    library.generateDump(nullptr, nullptr, path, sizeof(path) / sizeof(path[0]));
    const double elapsed = milliseconds(start, counter());
    if (path[0] == L'\0') return 5;
    printf("dump\tms=%.1f\n", elapsed);
    printModules();
    return 0;
}

// Dumped from outside: the helper reads where the made-up exception is.
int waitBare(const wchar_t* name) {
    static EXCEPTION_RECORD record = {};
    static CONTEXT context = {};
    static EXCEPTION_POINTERS pointers = {&record, &context};
    RtlCaptureContext(&context);
    record.NumberParameters = 1;
    printf("fields\tpointers=%llu\tthread=%lu\n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&pointers)), GetCurrentThreadId());
    fflush(stdout);
    wchar_t eventName[256];
    _snwprintf(eventName, 256, L"%ls-ready", name);
    Owned ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName));
    _snwprintf(eventName, 256, L"%ls-done", name);
    Owned done(OpenEventW(SYNCHRONIZE, FALSE, eventName));
    if (!ready || !done) return 3;
    SetEvent(ready.get());
    printModules();
    fflush(stdout);
    // Bounded: a helper that never dumps cannot keep this process.
    return WaitForSingleObject(done.get(), 120000) == WAIT_OBJECT_0 ? 0 : 6;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool server = argc >= 4 && wcscmp(argv[3], L"server") == 0;
    if (argc == 2 && wcscmp(argv[1], L"bare") == 0) return 0;
    if (argc == 3 && wcscmp(argv[1], L"bare") == 0 && wcscmp(argv[2], L"modules") == 0)
        return loadLibraryModules() ? 0 : 3;
    if (argc == 2 && wcscmp(argv[1], L"load") == 0) {
        Library library;
        if (!library.load()) return 3;
        printModules();
        return 0;
    }
    if (argc >= 3 && wcscmp(argv[1], L"protected") == 0) return protectedStart(argv[2], server);
    if (argc >= 3 && wcscmp(argv[1], L"dump-bare") == 0)
        return bareDump(argv[2], argc >= 4 && wcscmp(argv[3], L"modules") == 0);
    if (argc >= 3 && wcscmp(argv[1], L"dump-protected") == 0) return protectedDump(argv[2], server);
    if (argc == 3 && wcscmp(argv[1], L"wait-bare") == 0) return waitBare(argv[2]);
    fprintf(stderr, "usage: zefr_bench_host bare [modules] | load | protected DIR [server] | dump-bare DIR [modules] | "
                    "dump-protected DIR [server] | wait-bare NAME\n");
    return 2;
}
