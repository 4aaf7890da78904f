// The engine's half of the upload benchmark: queues the given dumps with the
// crash server's upload queue (two uploads at a time) and prints how many
// milliseconds passed until the last one was sent. The host-side script
// (host-bench.sh) starts the service, times curl against it and prints the
// ratio.   Usage: upload_bench_driver URL FILE...
#include <windows.h>

#include <cstdio>
#include <string>

#include "upload/DumpUploader.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: upload_bench_driver URL FILE...\n");
        return 2;
    }
    const auto url = ZEFR::UploadUrl::parse(argv[1]);
    if (!url) return 2;
    ZEFR::UploadOptions options;
    options.url = *url;
    options.log = [](ZEFR::UploadLogKind, const std::string&) {};
    ZEFR::DumpUploader uploader(options);
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (int i = 2; i < argc; ++i) uploader.queue(argv[i]);
    const bool settled = uploader.waitUntilIdle(120000);
    QueryPerformanceCounter(&end);
    if (!settled) return 1;
    std::printf("%.1f\n", static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / frequency.QuadPart);
    return 0;
}
