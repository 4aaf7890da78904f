#include "fastfail/FastFailDump.h"

#include <dbghelp.h>

#include "common/DumpFileCheck.h"
#include "common/DumpStreams.h"
#include "common/TemporaryDumpFile.h"
#include "fastfail/ProcessImpersonation.h"
#include "placement/CheckedDirectory.h"
#include "placement/keepInDirectory.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::fastfail {

using velmor::lumo::osdep::UniqueHandle;

namespace {

// The writer is not a thread of the dumped process; the crashed thread is
// the one that asked.
constexpr uint32_t FastFailThreadIdsValidity =
    ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS | ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID;

bool writeMinidump(HANDLE file, uint32_t dumpType, CrashedThread& crashed) {
    if (crashed.record.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS)
        crashed.record.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
    EXCEPTION_POINTERS pointers = {&crashed.record, &crashed.context};
    MINIDUMP_EXCEPTION_INFORMATION exception = {crashed.threadId, &pointers, FALSE};

    ThreadIdsRecord threadIds = {FastFailThreadIdsValidity, 0, crashed.threadId};
    MINIDUMP_USER_STREAM stream = {};
    stream.Type = ThreadIdsStreamType;
    stream.BufferSize = sizeof(threadIds);
    stream.Buffer = &threadIds;
    MINIDUMP_USER_STREAM_INFORMATION userStreams = {1, &stream};
    return MiniDumpWriteDump(crashed.process, crashed.processId, file, static_cast<MINIDUMP_TYPE>(dumpType), &exception,
                             &userStreams, nullptr) == TRUE;
}

}  // namespace

DumpOutcome writeFastFailDump(const CheckedContext& context, CrashedThread& crashed) {
    // Everything below runs with the crashed process's own token, so the
    // system checks that process's rights at each step: a link on the way
    // leads only where its user may write anyway. The directory is still
    // reached through one handle, and the files relative to it, as the
    // crash server does.
    ProcessImpersonation impersonation(crashed.process);
    if (!impersonation.active()) return DumpOutcome::NoImpersonation;
    placement::DirectoryRules asProcess;
    asProcess.createMissing = true;
    placement::CheckedDirectory directory;
    if (directory.open(context.dumpDirectory, asProcess) != 0) return DumpOutcome::DirectoryFailed;

    const std::wstring temporaryName = context.dumpId + L".tmp";
    const std::wstring finalName = context.dumpId + L".dmp";
    // Marked to go with its handle until it is whole and has its final name;
    // never over a ".dmp" of that name.
    UniqueHandle created;
    if (directory.createFile(temporaryName, GENERIC_READ | GENERIC_WRITE | DELETE, 0, FILE_ATTRIBUTE_HIDDEN, 0,
                             created) != 0)
        return DumpOutcome::TemporaryFileFailed;
    TemporaryDumpFile file;
    file.adopt(created.release());
    if (!writeMinidump(file.handle(), context.dumpType, crashed) || !FlushFileBuffers(file.handle()))
        return DumpOutcome::WriterFailed;
    // A writer's success is not enough: a full disk cuts a file short
    // without the writer noticing. Only the rename sets an error.
    SetLastError(0);
    if (placement::keepInDirectory(file, directory.handle(), finalName)) return DumpOutcome::Written;
    return GetLastError() != 0 ? DumpOutcome::RenameFailed : DumpOutcome::WriterFailed;
}

}  // namespace ZEFR::fastfail
