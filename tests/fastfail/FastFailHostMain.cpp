// zefr_fastfail_host.exe: a process that the fast-fail tests hand to the
// module as if it had fast-failed. It prepares itself as a protected process
// would, then stops a thread where the fast-fail would be and reports it.
//   zefr_fastfail_host registered DIRECTORY [dumped]   registers, dump directory DIRECTORY
//   zefr_fastfail_host released DIRECTORY             registers and unregisters again
//   zefr_fastfail_host unregistered                   never registers
// Lines on standard output, "event<TAB>key=value...":
//   block   context=ADDRESS registered=0|1 firstId=ID nextId=ID
//   frozen  thread=ID
// The process ends after two minutes if nobody ends it before.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <memory>

#include "fastfail/FastFailContext.h"
#include "handler/FastFailRegistration.h"
#include "handler/Identifier.h"
#include "tests/support/Text.h"
#include "zefrInterface.h"

namespace {

constexpr DWORD LifetimeMilliseconds = 120000;

// What an unregistered process has where a block would be: nothing of it.
ZEFR::FastFailContextBlock notABlock = {};

DWORD WINAPI freezeWhereItWouldFastFail(void*) {
    std::printf("frozen\tthread=%lu\n", GetCurrentThreadId());
    std::fflush(stdout);
    SuspendThread(GetCurrentThread());
    return 0;
}

void reportBlock(const void* address, bool registered, const std::wstring& firstId, const std::wstring& nextId) {
    std::printf("block\tcontext=0x%llx\tregistered=%d\tfirstId=%s\tnextId=%s\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)), registered ? 1 : 0,
                zefr_test::narrowText(firstId).c_str(), zefr_test::narrowText(nextId).c_str());
    std::fflush(stdout);
}

std::unique_ptr<ZEFR::FastFailRegistration> registerFor(const wchar_t* directory, std::wstring& firstId,
                                                        std::wstring& nextId) {
    firstId = ZEFR::identifierText(ZEFR::createIdentifier()).text();
    nextId = ZEFR::identifierText(ZEFR::createIdentifier()).text();
    ZEFR::FastFailRegistrationSettings settings = {};
    settings.dumpDirectory = directory;
    settings.firstDumpId = firstId.c_str();
    settings.dumpType = 0;
    settings.handlerOptions = ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER;
    auto registration = std::make_unique<ZEFR::FastFailRegistration>(settings);
    // As the handler does after its first dump: the module must follow.
    registration->setNextDumpId(nextId.c_str());
    return registration;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::wstring mode = argv[1];
    std::unique_ptr<ZEFR::FastFailRegistration> registration;
    std::wstring firstId, nextId;
    if (mode == L"registered" && argc >= 3) {
        registration = registerFor(argv[2], firstId, nextId);
        if (argc >= 4 && std::wcscmp(argv[3], L"dumped") == 0) registration->markCrashDumped();
        reportBlock(registration->contextBlockAddress(), registration->isRegistered(), firstId, nextId);
    } else if (mode == L"released" && argc >= 3) {
        registration = registerFor(argv[2], firstId, nextId);
        const void* address = registration->contextBlockAddress();
        bool registered = registration->isRegistered();
        registration.reset();
        reportBlock(address, registered, firstId, nextId);
    } else if (mode == L"unregistered") {
        reportBlock(&notABlock, false, L"", L"");
    } else {
        return 2;
    }
    HANDLE thread = CreateThread(nullptr, 0, &freezeWhereItWouldFastFail, nullptr, 0, nullptr);
    if (thread == nullptr) return 3;
    Sleep(LifetimeMilliseconds);
    CloseHandle(thread);
    return 0;
}
