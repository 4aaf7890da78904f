// zefr_scheduling_test_client.exe: clients that keep the crash server's dump
// queue full, for the scheduling tests. Raw protocol, every wait bounded.
//
//   loop DIR EVENT   register, then ask for on-demand dumps of this process
//                    one after the other until the named event is set (at
//                    most 180 s); prints "dump\toutcome=..." for each
//   flood DIR N      register N times (N at most 8), then set the N
//                    dump-request events at once and print
//                    "flood\tdone=D\tfailed=F\tother=O"
//   claim DIR N      register, then ask N times, one after the other, for a
//                    dump with the exception pointers of an access violation
//                    that it caught itself; prints "dump\toutcome=..." each
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/PipeProtocol.h"
#include "tests/support/RawClient.h"

using namespace ZEFR;
using namespace zefr_test;

namespace {

constexpr ULONGLONG LoopBound = 180000;
constexpr DWORD OutcomeBound = 120000;

void printLine(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool registerClient(RawClient& client, const wchar_t* directory) {
    Registration registration;
    registration.dumpDirectory = directory;
    std::string why;
    if (client.registerWith(registration, why)) return true;
    printLine("not-registered\twhy=" + why);
    return false;
}

int loop(const wchar_t* directory, const wchar_t* eventName) {
    UniqueHandle stop(OpenEventW(SYNCHRONIZE, FALSE, eventName));
    if (!stop) return 4;
    RawClient client;
    if (!registerClient(client, directory)) return 3;
    printLine("registered");
    const ULONGLONG end = GetTickCount64() + LoopBound;
    while (WaitForSingleObject(stop.get(), 0) == WAIT_TIMEOUT && GetTickCount64() < end) {
        std::wstring dumpDirectory, dumpId;
        DumpOutcome outcome = client.requestDump(nullptr, nullptr, dumpDirectory, dumpId, OutcomeBound);
        printLine(std::string("dump\toutcome=") + describe(outcome));
        if (outcome == DumpOutcome::ServerEnded) break;
    }
    return 0;
}

int flood(const wchar_t* directory, int count) {
    if (count < 1 || count > 8) return 2;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        if (!registerClient(*clients.back(), directory)) return 3;
    }
    for (auto& client : clients) {
        ResetEvent(client->handle(DumpDoneEventHandle));
        ResetEvent(client->handle(DumpFailedEventHandle));
    }
    // All at once, before the server has taken the first.
    for (auto& client : clients) SetEvent(client->handle(DumpRequestEventHandle));
    int done = 0, failed = 0, other = 0;
    for (auto& client : clients) {
        HANDLE waits[] = {client->handle(DumpDoneEventHandle), client->handle(DumpFailedEventHandle),
                          client->handle(ServerEndedHandle)};
        DWORD result = WaitForMultipleObjects(3, waits, FALSE, OutcomeBound);
        if (result == WAIT_OBJECT_0)
            ++done;
        else if (result == WAIT_OBJECT_0 + 1)
            ++failed;
        else
            ++other;
    }
    printLine("flood\tdone=" + std::to_string(done) + "\tfailed=" + std::to_string(failed) +
              "\tother=" + std::to_string(other));
    return 0;
}

int claim(const wchar_t* directory, int count) {
    RawClient client;
    if (!registerClient(client, directory)) return 3;
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    CONTEXT context = {};
    RtlCaptureContext(&context);
    record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
    EXCEPTION_POINTERS pointers = {&record, &context};
    for (int i = 0; i < count; ++i) {
        std::wstring dumpDirectory, dumpId;
        DumpOutcome outcome = client.requestDump(&pointers, nullptr, dumpDirectory, dumpId, OutcomeBound);
        printLine(std::string("dump\toutcome=") + describe(outcome));
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && wcscmp(argv[1], L"loop") == 0) return loop(argv[2], argv[3]);
    if (argc == 4 && wcscmp(argv[1], L"flood") == 0) return flood(argv[2], _wtoi(argv[3]));
    if (argc == 4 && wcscmp(argv[1], L"claim") == 0) return claim(argv[2], _wtoi(argv[3]));
    printLine("usage");
    return 2;
}
