// zefr_server_test_client.exe: a process that registers with the crash server
// through the raw protocol and then does one thing, for the server's tests.
//
//   wait DIR              register, print "registered", wait for the end of input
//                         (exit code 7 when it does not come within 120 s)
//   crash DIR [EVENT]     register, wait for the named event when given, then
//                         crash with an access violation; the filter asks the
//                         server for the dump and prints the outcome
//   heap-crash DIR        crash the same way while another thread holds the
//                         process heap's lock, which no in-process writer
//                         thread could get past
//   big-crash DIR MB      register for full-memory dumps, fill MB megabytes
//                         of memory, then crash: a dump that takes its writer
//                         a while
//   big-wait DIR MB       the same memory, then wait as "wait" does
//
// Lines: "registered\tserver=PID\tlevel=N", "crashing\tthread=TID",
// "dump\toutcome=done|failed|...\tdirectory=...\tid=...\tms=N".
#include <windows.h>

#include <dbghelp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/PipeProtocol.h"

#include "tests/support/RawClient.h"

using namespace ZEFR;
using namespace zefr_test;

namespace {

// The longest wait for the end of input, or for the start event: the test
// that started this client ends it long before.
constexpr DWORD InputBound = 120000;

RawClient* client = nullptr;

void printLine(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Allocates nothing: the process heap may be locked by another thread.
LONG WINAPI crashFilter(EXCEPTION_POINTERS* exceptionPointers) {
    ULONGLONG start = GetTickCount64();
    wchar_t directory[PipeTextCharacters], dumpId[PipeTextCharacters];
    DumpOutcome outcome = client->requestDump(exceptionPointers, nullptr, directory, dumpId);
    char narrowDirectory[PipeTextCharacters], narrowId[PipeTextCharacters];
    for (size_t i = 0; i < PipeTextCharacters; ++i) {
        narrowDirectory[i] = directory[i] < 0x80 ? static_cast<char>(directory[i]) : '?';
        narrowId[i] = dumpId[i] < 0x80 ? static_cast<char>(dumpId[i]) : '?';
    }
    char line[700];
    int length = snprintf(line, sizeof(line), "dump\toutcome=%s\tdirectory=%s\tid=%s\tms=%llu\n", describe(outcome),
                          narrowDirectory, narrowId, static_cast<unsigned long long>(GetTickCount64() - start));
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
    // Not ExitProcess: its library notifications may need the locked heap.
    TerminateProcess(GetCurrentProcess(), 0xE0);
    return EXCEPTION_CONTINUE_SEARCH;
}

bool registerClient(const wchar_t* directory, uint32_t dumpType) {
    static RawClient raw;
    client = &raw;
    Registration registration;
    registration.dumpDirectory = directory;
    registration.dumpType = dumpType;
    std::string why;
    if (!raw.registerWith(registration, why)) {
        printLine("not-registered\twhy=" + why);
        return false;
    }
    printLine("registered\tserver=" + std::to_string(raw.serverProcessId()) +
              "\tlevel=" + std::to_string(raw.serverLevel()));
    return true;
}

[[noreturn]] void crash() {
    SetUnhandledExceptionFilter(&crashFilter);
    printLine("crashing\tthread=" + std::to_string(GetCurrentThreadId()));
    volatile int* volatile target = nullptr;
    *target = 1;
    ExitProcess(1);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        printLine("usage");
        return 2;
    }
    std::wstring mode = argv[1];
    const bool big = mode == L"big-crash" || mode == L"big-wait";
    if (big && argc < 4) {
        printLine("usage");
        return 2;
    }
    if (!registerClient(argv[2], big ? MiniDumpWithFullMemory : 0)) return 3;
    if (big) {
        const SIZE_T size = static_cast<SIZE_T>(_wtoi(argv[3])) << 20;
        auto* ballast = static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE));
        if (ballast == nullptr) return 5;
        for (SIZE_T i = 0; i < size; i += 4096) ballast[i] = static_cast<unsigned char>(i >> 12);
        if (mode == L"big-crash") crash();
        printLine("filled");
    }
    if (mode == L"wait" || mode == L"big-wait") {
        // Standard input may be a pipe, whose reads take no bound: the reader
        // has a thread of its own, and the wait for it has one.
        UniqueHandle reader(CreateThread(
            nullptr, 0,
            [](void*) -> DWORD {
                char buffer[64];
                DWORD got = 0;
                while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &got, nullptr) && got != 0) {}
                return 0;
            },
            nullptr, 0, nullptr));
        if (!reader) return 6;
        return WaitForSingleObject(reader.get(), InputBound) == WAIT_OBJECT_0 ? 0 : 7;
    }
    if (mode == L"heap-crash") {
        // The lock is taken on a thread of its own and never given back, so
        // that nothing but the crashing thread's own signals can reach the
        // server; the raw filter allocates nothing after the crash.
        UniqueHandle locked(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        UniqueHandle holder(CreateThread(
            nullptr, 0,
            [](void* event) -> DWORD {
                HeapLock(GetProcessHeap());
                SetEvent(static_cast<HANDLE>(event));
                Sleep(INFINITE);
                return 0;
            },
            locked.get(), 0, nullptr));
        if (!locked || !holder) return 5;
        printLine("crashing\tthread=" + std::to_string(GetCurrentThreadId()));
        if (WaitForSingleObject(locked.get(), 30000) != WAIT_OBJECT_0) return 5;
        SetUnhandledExceptionFilter(&crashFilter);
        volatile int* volatile target = nullptr;
        *target = 1;
        return 1;
    }
    if (mode == L"crash") {
        if (argc >= 4) {
            UniqueHandle start(OpenEventW(SYNCHRONIZE, FALSE, argv[3]));
            if (!start) {
                printLine("no-start-event");
                return 4;
            }
            WaitForSingleObject(start.get(), InputBound);
        }
        crash();
    }
    printLine("usage");
    return 2;
}
