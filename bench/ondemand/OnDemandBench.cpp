// bench_ondemand: an on-demand dump through zefr_generateDumpFile (kind 0,
// written on the calling thread) against a direct MiniDumpWriteDump of the
// same type with the same two user streams and made-up exception pointers,
// from the same thread, in the same process. Prints the medians and
//   RATIO ondemand_inprocess <library / direct>
#include "DirectMinidump.h"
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

// What the library hands to the writer for a kind-0 request: a captured
// context, exception code 0 with one parameter (the record's code), a
// placeholder assertion record and requesting thread id 0.
double timeDirectDump(const DirectMinidump& writer, const std::wstring& path) {
    LONGLONG start = performanceCounter();
    EXCEPTION_RECORD record = {};
    CONTEXT context = {};
    RtlCaptureContext(&context);
    record.NumberParameters = 1;
    EXCEPTION_POINTERS pointers = {&record, &context};
    ZEFR_ASSERTION_INFORMATION assertion = {};
    wcscpy(assertion.expression, L"Description unavailable");
    wcscpy(assertion.function, L"UNIDENTIFIED");
    wcscpy(assertion.file, L"UNIDENTIFIED");
    if (!writer.write(path.c_str(), &pointers, 0, &assertion)) return -1;
    return elapsedMilliseconds(start, performanceCounter());
}

double timeLibraryDump() {
    wchar_t path[1024] = L"";
    LONGLONG start = performanceCounter();
    zefr_generateDumpFile(nullptr, nullptr, path, sizeof(path) / sizeof(path[0]));
    double elapsed = elapsedMilliseconds(start, performanceCounter());
    return path[0] == L'\0' ? -1 : elapsed;
}

}  // namespace

int main() {
    TemporaryDirectory dumps;
    DirectMinidump writer;
    if (!writer.available()) {
        fprintf(stderr, "bench_ondemand: no MiniDumpWriteDump\n");
        return 1;
    }
    ZEFR_APPLICATION_INFORMATION information = {};
    HRESULT result = zefr_initializeApplication2(dumps.path().c_str(), &information, sizeof(information), 0,
                                                 ZEFR_OPTION_ON_DEMAND_DUMPS, false, 1);
    if (result != S_OK) {
        fprintf(stderr, "bench_ondemand: initialisation failed with 0x%08lx\n", static_cast<unsigned long>(result));
        return 1;
    }
    std::wstring directDirectory = dumps.path() + L"\\direct";
    CreateDirectoryW(directDirectory.c_str(), nullptr);

    // One dump of each first: the writer's first use in a process loads and
    // prepares more than later ones.
    const int repetitions = 5;
    std::vector<double> library, direct;
    for (int i = -1; i < repetitions; ++i) {
        std::wstring path = directDirectory + L"\\direct-" + std::to_wstring(i + 1) + L".dmp";
        double directTime = timeDirectDump(writer, path);
        double libraryTime = timeLibraryDump();
        if (directTime < 0 || libraryTime < 0) {
            fprintf(stderr, "bench_ondemand: a dump failed (library %.1f, direct %.1f)\n", libraryTime, directTime);
            zefr_cleanup();
            return 1;
        }
        if (i < 0) continue;
        direct.push_back(directTime);
        library.push_back(libraryTime);
        printf("run %d: library %.1f ms, direct %.1f ms\n", i + 1, libraryTime, directTime);
    }
    zefr_cleanup();
    printf("on-demand dump, median of %d: library %.1f ms, direct %.1f ms\n", repetitions, median(library),
           median(direct));
    printf("RATIO ondemand_inprocess %.3f\n", median(library) / median(direct));
    return 0;
}
