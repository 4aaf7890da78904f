// Writes a crashed process's dump from the error-reporting host: into the
// directory and under the id that the process prepared, first as a hidden
// "<dump id>.tmp", renamed to "<dump id>.dmp" only when the writer succeeded
// and the file checks out whole, so that a ".dmp" in the directory always is.
// It works as the crashed process (its token), in the directory it reached
// once through a handle, and names each file relative to that handle.
#pragma once

#include <windows.h>

#include <cstdint>

#include "fastfail/ContextBlockCheck.h"

namespace ZEFR::fastfail {

struct CrashedThread {
    HANDLE process;
    DWORD processId;
    DWORD threadId;
    EXCEPTION_RECORD record;  // in this process's memory
    CONTEXT context;
};

enum class DumpOutcome {
    Written,
    NoImpersonation,  // the process's token could not be taken on
    DirectoryFailed,
    TemporaryFileFailed,  // for instance because "<dump id>.tmp" exists
    WriterFailed,         // or the file it wrote is not whole
    RenameFailed,         // for instance because "<dump id>.dmp" exists
};

// crashed.record and crashed.context may be changed (the record's
// parameter count is bounded).
DumpOutcome writeFastFailDump(const CheckedContext& context, CrashedThread& crashed);

}  // namespace ZEFR::fastfail
