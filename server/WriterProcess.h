// The dump writers: helper processes of the server, one dump each. The
// system's minidump writer must not run on two threads of one process at
// once, so parallel dumps of different clients each get a process of their
// own. The server hands a writer the client's process, the dump file and the
// dump's directory as inherited handles and the rest on the command line;
// the writer's exit code is the outcome (0, or the Win32 error of the failed
// write).
//
// Beside the thread ids and the assertion, the dump carries the report
// streams: the application information record the client sent (type 8,
// handed to the writer in a section of its own) and the client's context,
// read out of it at the address of its type-9 message and trusted no
// further than its layout. Once the dump is whole and has its name, the
// writer copies the attachments the context names into the folder named
// after the dump id beside it, with the client's own token (never with the
// server's rights) and relative to the dump's checked directory handle, and
// writes their outcomes into the dump.
//
// Each writer runs in a job object of its own whose only handle before the
// writer runs is the server's, and which ends its processes when that handle
// closes: a writer whose server died before the writer's code ran (under
// Wine a child can stay for good in its start-up when its parent dies then)
// ends with it, and its temporary file goes with its handles. The writer's
// first act lifts that limit through a handle of its job taken out of the
// server's process, so a writer that runs outlives its server and finishes
// its dump; from then on its own deadline bounds it.
//
// The file is the dump's temporary file, marked for deletion with its last
// handle. The writer itself checks that the dump is whole and gives it its
// final name, relative to the directory handle that the server checked
// (never by a path), so a dump whose server ended meanwhile is kept whole,
// and one whose writer was ended half-way goes with the last handle.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ContextStreams.h"
#include "common/TemporaryDumpFile.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.h"

namespace ZEFR::server {

// The first argument that makes zefrCrashServer.exe a dump writer.
constexpr const wchar_t WriterArgument[] = L"--write-dump";

// How long one dump may take its writer: the server ends a writer past it,
// and a writer whose server is gone ends itself.
constexpr DWORD WriterMilliseconds = 120000;

struct WriterJob {
    HANDLE server = nullptr;     // the server's process, as the writer sees it (handles can be taken from it)
    HANDLE serverJob = nullptr;  // the writer's job object, as the server holds it
    HANDLE process = nullptr;    // the client, as the writer sees it
    HANDLE file = nullptr;       // the temporary file
    HANDLE directory = nullptr;  // the dump's directory, as the server opened and checked it
    std::wstring finalName;      // <dump id>.dmp, a single name in that directory
    DWORD processId = 0;
    DWORD requestingThreadId = 0;
    uint64_t exceptionPointers = 0;  // an address in the client, or 0
    uint32_t dumpType = 0;
    bool takenFromOutside = false;  // asked for by the server's operator, not by the process
    bool hasAssertion = false;
    ZEFR_ASSERTION_INFORMATION assertion = {};
    // The client's context block (checked at its type-9 message), or 0.
    uint64_t contextAddress = 0;
    uint32_t contextSize = 0;
    // A section holding the application information record, as the writer
    // sees it, or null.
    HANDLE applicationRecord = nullptr;
    // The server's side: the record to put in that section (the client's
    // type-8 message), or none.
    std::shared_ptr<const ZEFR_APPLICATION_INFORMATION> record;
};

// The writer's arguments after the program name.
std::wstring writerArguments(const WriterJob& job);
// Parses the arguments after WriterArgument; false when they do not fit.
bool parseWriterArguments(const std::vector<std::wstring>& arguments, WriterJob& job);

// The report streams of one dump, made before the writer runs.
struct WriterReport {
    std::unique_ptr<ZEFR_APPLICATION_INFORMATION> record;
    std::unique_ptr<ContextStreamRecords> context;
};

// What the writer puts into the dump beside its first two streams, read
// from the section and out of the client; what cannot be read is left out.
std::unique_ptr<WriterReport> readWriterReport(const WriterJob& job);

// The writer's work: the dump with its user streams. Returns 0 or a Win32
// error. The system's minidump writer comes from the system folder only.
DWORD writeDump(const WriterJob& job, WriterReport* report = nullptr);

// After the dump is whole and has its name: the attachments' copies with the
// client's token, and their outcomes written into the dump.
void copyClientAttachments(const WriterJob& job, WriterReport& report, HANDLE dump);

// The writer's last step: flushes the dump, checks that it is whole, and
// renames it to its final name relative to the directory handle, never over
// an existing file. 0, DumpNotWholeResult, or the error of the rename.
DWORD keepDump(TemporaryDumpFile& file, HANDLE directory, const std::wstring& finalName);

// A writer's outcome for a dump that it wrote but that is not whole.
constexpr DWORD DumpNotWholeResult = ERROR_FILE_CORRUPT;
// The reason for the log of a writer's outcome other than 0.
const char* describeWriterFailure(DWORD result);

// A writer process as the server holds it: the process, and the job object
// that ends it when closed, until the writer has lifted that limit. Where
// the job cannot be joined (a server in a job that takes no nested one,
// Windows 7), the writer runs outside it, as writers did before.
struct StartedWriter {
    velmor::lumo::osdep::UniqueHandle process;
    velmor::lumo::osdep::UniqueHandle job;
    explicit operator bool() const { return static_cast<bool>(process); }
};

// Whether a started writer runs at once, or is held suspended before its
// first instruction, as a writer stuck in its start-up is (for tests).
enum class WriterStart { Run, HoldBeforeItRuns };

// Starts a writer process (this program, at programPath) for the job, in a
// job object of its own (see above). The writer inherits exactly four
// handles, duplicates of the server's own process (to take its job's handle
// from), of the client's process, of the dump file and of its directory, and
// a fifth, read-only, of a section with the job's record when it has one;
// their values in the writer go into the job. Returns the writer, or none
// with the thread's last error telling why.
StartedWriter startWriterProcess(const std::wstring& programPath, WriterJob& job, HANDLE clientProcess, HANDLE file,
                                 HANDLE directory, WriterStart start = WriterStart::Run);

// The writer's first act: takes its job out of the limit that ends it with
// the server's handle, through a handle taken from the server's process.
// 0, or the error that tells the server is gone (the job then ends this
// process).
DWORD outliveServer(const WriterJob& job);

// Entry of a writer process.
int writerMain(const std::vector<std::wstring>& arguments);

}  // namespace ZEFR::server
