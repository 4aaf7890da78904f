#include "fastfail/FastFailDump.h"

#include <dbghelp.h>

#include "common/DumpFileCheck.h"
#include "common/DumpStreams.h"
#include "fastfail/ProcessImpersonation.h"
#include "server/DumpPlacement.h"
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

// The finished file is no longer hidden.
bool clearHiddenAttribute(HANDLE file) {
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)) != FALSE;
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
    if (server::createDumpDirectory(context.dumpDirectory, nullptr) != 0) return DumpOutcome::DirectoryFailed;

    std::wstring temporaryName = dumpFileName(context, L".tmp");
    std::wstring finalName = dumpFileName(context, L".dmp");
    // Read access too: the file is checked before it gets its final name.
    UniqueHandle file(CreateFileW(temporaryName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!file) return DumpOutcome::TemporaryFileFailed;
    // A writer's success is not enough: a full disk cuts a file short
    // without the writer noticing.
    bool written = writeMinidump(file.get(), context.dumpType, crashed) && FlushFileBuffers(file.get()) &&
                   isWholeDumpFile(file.get());
    written = written && clearHiddenAttribute(file.get());
    file.reset();
    // Without replacing: a ".dmp" of that name stays as it is.
    if (written && MoveFileExW(temporaryName.c_str(), finalName.c_str(), MOVEFILE_WRITE_THROUGH))
        return DumpOutcome::Written;
    DeleteFileW(temporaryName.c_str());
    return written ? DumpOutcome::RenameFailed : DumpOutcome::WriterFailed;
}

}  // namespace ZEFR::fastfail
