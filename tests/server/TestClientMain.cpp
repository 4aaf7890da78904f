// zefr_server_test_client.exe: a process that registers with the crash server
// through the raw protocol and then does one thing, for the server's tests.
//
//   wait DIR              register, print "registered", wait for the end of input
//   crash DIR [EVENT]     register, wait for the named event when given, then
//                         crash with an access violation; the filter asks the
//                         server for the dump and prints the outcome
//
// Lines: "registered\tserver=PID\tlevel=N", "crashing\tthread=TID",
// "dump\toutcome=done|failed|...\tdirectory=...\tid=...\tms=N".
#include <windows.h>

#include <cstdio>
#include <string>

#include "RawClient.h"

using namespace ZEFR::servertest;

namespace {

RawClient* client = nullptr;

void printLine(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string narrow(const std::wstring& text) {
    std::string result;
    for (wchar_t c : text) result += c < 0x80 ? static_cast<char>(c) : '?';
    return result;
}

LONG WINAPI crashFilter(EXCEPTION_POINTERS* exceptionPointers) {
    ULONGLONG start = GetTickCount64();
    std::wstring directory, dumpId;
    DumpOutcome outcome = client->requestDump(exceptionPointers, nullptr, directory, dumpId);
    printLine("dump\toutcome=" + std::string(describe(outcome)) + "\tdirectory=" + narrow(directory) +
              "\tid=" + narrow(dumpId) + "\tms=" + std::to_string(GetTickCount64() - start));
    ExitProcess(0xE0);
}

bool registerClient(const wchar_t* directory) {
    static RawClient raw;
    client = &raw;
    Registration registration;
    registration.dumpDirectory = directory;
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
    if (!registerClient(argv[2])) return 3;
    if (mode == L"wait") {
        char buffer[64];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &got, nullptr) && got != 0) {
        }
        return 0;
    }
    if (mode == L"crash") {
        if (argc >= 4) {
            HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
            if (start == nullptr) {
                printLine("no-start-event");
                return 4;
            }
            WaitForSingleObject(start, 120000);
        }
        crash();
    }
    printLine("usage");
    return 2;
}
