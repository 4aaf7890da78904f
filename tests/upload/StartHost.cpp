// upload_start_host DUMP_DIRECTORY URL|- [after]: a host that has the dumps
// its earlier runs left sent at its start. It names the service (unless the
// URL is "-"), before its initialisation or, with "after", after it,
// initialises the library on the dump directory, prints how long the
// initialisation took, and ends at once.
//   send-at-start 0x<result>
//   initialised 0x<result> in <milliseconds> ms
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "zefrInterface.h"

namespace {

void sendAtStart(const wchar_t* url) {
    const HRESULT result = zefr_sendWaitingDumpsAtStart(url, ZEFR_UPLOAD_SERVICE_FROM_URL);
    std::printf("send-at-start 0x%08lx\n", static_cast<unsigned long>(result));
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fwprintf(stderr, L"usage: upload_start_host DUMP_DIRECTORY URL|- [after]\n");
        return 2;
    }
    const bool named = std::wcscmp(argv[2], L"-") != 0;
    const bool after = argc > 3 && std::wcscmp(argv[3], L"after") == 0;
    if (named && !after) sendAtStart(argv[2]);
    static ZEFR_APPLICATION_INFORMATION information = {};
    std::wcscpy(information.text32, L"upload_start_host");
    LARGE_INTEGER frequency = {}, start = {}, end = {};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const HRESULT result = zefr_initializeApplication2(argv[1], &information, sizeof(information), 0,
                                                       ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER, false, 1);
    QueryPerformanceCounter(&end);
    std::printf("initialised 0x%08lx in %.3f ms\n", static_cast<unsigned long>(result),
                static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart));
    std::fflush(stdout);
    if (named && after) sendAtStart(argv[2]);
    zefr_cleanup();
    return result == S_OK ? 0 : 1;
}
