// bench_register: zefr_initializeApplication2 with the test peer answering
// at level 7 on the session master pipe (registration, acknowledgement, the
// watcher, the message pipe and the application record as a type-8
// message) against the same call with no server (in-process set-up), in the
// same process. Prints the medians and
//   RATIO register <with server / without>
#include "DirectMinidump.h"
#include "common/PipeProtocol.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "zefrInterface.h"

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zefr_test;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The test peer on the session master pipe, at level 7.
std::vector<std::wstring> peerArguments() {
    wchar_t sessionPipe[ZEFR::MasterPipeNameCapacity];
    ZEFR::formatOwnSessionMasterPipeName(sessionPipe);
    return {L"--pipe", sessionPipe, L"--level", L"7", L"--lifetime", L"300000"};
}

// One initialisation, timed; the handler is cleaned up outside the timing.
// -1 when the outcome is not the expected one.
double timeInitialisation(const std::wstring& directory, DWORD expectedServer) {
    static ZEFR_APPLICATION_INFORMATION information = {};
    wcscpy(information.text32, L"bench_register");
    LONGLONG start = performanceCounter();
    HRESULT result = zefr_initializeApplication2(directory.c_str(), &information, sizeof(information), 0,
                                                 ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER, false, 1);
    double elapsed = elapsedMilliseconds(start, performanceCounter());
    DWORD server = zefr_getServerProcessID();
    zefr_cleanup();
    return result == S_OK && server == expectedServer ? elapsed : -1;
}

bool measure(const char* name, const std::wstring& directory, DWORD expectedServer, std::vector<double>& times) {
    const int repetitions = 7;
    for (int i = -1; i < repetitions; ++i) {
        double elapsed = timeInitialisation(directory, expectedServer);
        if (elapsed < 0) {
            fprintf(stderr, "bench_register: initialisation %s failed\n", name);
            return false;
        }
        if (i < 0) continue;  // the first call loads and prepares more than later ones
        times.push_back(elapsed);
        printf("run %d %s: %.2f ms\n", i + 1, name, elapsed);
    }
    return true;
}

}  // namespace

int main() {
    TemporaryDirectory dumps;
    std::vector<double> without, with;
    if (!measure("without server", dumps.path(), 0, without)) return 1;
    {
        PeerProcess peer(peerArguments());
        if (!peer.ready()) {
            fprintf(stderr, "bench_register: the test peer did not start\n");
            return 1;
        }
        if (!measure("with server", dumps.path(), peer.processId(), with)) return 1;
    }
    printf("initialisation, median of %zu: with server at level 7 %.2f ms, without server %.2f ms\n", with.size(),
           median(with), median(without));
    printf("RATIO register %.3f\n", median(with) / median(without));
    return 0;
}
