#include "fastfail/FastFailDump.h"

#include <dbghelp.h>

#include "common/DumpFileCheck.h"
#include "common/DumpStreams.h"
#include "common/TemporaryDumpFile.h"
#include "fastfail/ProcessImpersonation.h"
#include "placement/DumpPlacement.h"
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

std::wstring dumpFileName(const CheckedContext& context, const wchar_t* extension) {
    std::wstring name = context.dumpDirectory;
    if (name.empty() || name.back() != L'\\') name += L'\\';
    return name + context.dumpId + extension;
}

DumpOutcome writeFastFailDump(const CheckedContext& context, CrashedThread& crashed) {
    ProcessImpersonation impersonation(crashed.process);
    if (!impersonation.active()) return DumpOutcome::NoImpersonation;
    if (placement::createDumpDirectory(context.dumpDirectory, nullptr) != 0) return DumpOutcome::DirectoryFailed;

    std::wstring temporaryName = dumpFileName(context, L".tmp");
    std::wstring finalName = dumpFileName(context, L".dmp");
    // Marked to go with its handle until it is whole and has its final name;
    // never over a ".dmp" of that name.
    TemporaryDumpFile file;
    if (!file.create(temporaryName.c_str())) return DumpOutcome::TemporaryFileFailed;
    if (!writeMinidump(file.handle(), context.dumpType, crashed) || !FlushFileBuffers(file.handle()))
        return DumpOutcome::WriterFailed;
    // A writer's success is not enough: a full disk cuts a file short
    // without the writer noticing. Only the rename sets an error.
    SetLastError(0);
    if (file.keepAs(finalName)) return DumpOutcome::Written;
    return GetLastError() != 0 ? DumpOutcome::RenameFailed : DumpOutcome::WriterFailed;
}

}  // namespace ZEFR::fastfail
