// Stands for a crash server that dies before its writer runs: creates a
// hidden temporary dump file in the directory given, starts a writer for it
// held before its first instruction, prints "writer=<pid>" and waits (at
// most a minute) to be killed.
//   usage: zefr_held_writer_host DIRECTORY WRITER_PROGRAM
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/TemporaryDumpFile.h"
#include "placement/CheckedDirectory.h"
#include "server/WriterProcess.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    ZEFR::placement::CheckedDirectory directory;
    if (DWORD error = directory.open(argv[1], ZEFR::placement::DirectoryRules())) {
        fprintf(stderr, "open directory: %lu\n", error);
        return 3;
    }
    velmor::lumo::osdep::UniqueHandle created;
    if (DWORD error = directory.createFile(L"held.tmp", GENERIC_READ | GENERIC_WRITE | DELETE, 0, FILE_ATTRIBUTE_HIDDEN,
                                           0, created)) {
        fprintf(stderr, "create file: %lu\n", error);
        return 4;
    }
    ZEFR::TemporaryDumpFile file;
    file.adopt(created.release());
    ZEFR::server::WriterJob job;
    job.processId = GetCurrentProcessId();
    job.finalName = L"held.dmp";
    ZEFR::server::StartedWriter writer =
        ZEFR::server::startWriterProcess(argv[2], job, GetCurrentProcess(), file.handle(), directory.handle(),
                                         ZEFR::server::WriterStart::HoldBeforeItRuns);
    if (!writer) {
        fprintf(stderr, "start writer: %lu\n", GetLastError());
        return 5;
    }
    printf("writer=%lu\n", GetProcessId(writer.process.get()));
    fflush(stdout);
    Sleep(60000);
    return 0;
}
