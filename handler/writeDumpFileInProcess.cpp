// The in-process dump writer of a handler without a crash-server client.
#include "common/DumpStreams.h"
#include "common/TextCopy.h"
#include "handler/ExceptionHandler.h"
#include "handler/Identifier.h"
#include "handler/MinidumpWriterCallback.h"
#include "common/TemporaryDumpFile.h"

namespace ZEFR {

namespace {

// Every in-process dump's first user stream names both threads, this
// process's own: the writer and the requester (0 when the writer itself
// asked, as for the on-demand dumps written on the caller's thread).
constexpr uint32_t InProcessThreadIdsValidity =
    ZEFR_THREAD_IDS_WRITER_THREAD_VALID | ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID;

}  // namespace

// Up to the writer's return the library builds nothing here: the names were
// prepared beforehand, the small records live on this stack and the report's
// streams in storage made at initialisation; renewing from the spare (the
// crash path's way) only overwrites characters. What it calls
// is another matter: the system's file functions and minidump writer may
// take the heap's and the loader's locks, and so may the host's callbacks,
// which is why the requester's wait on the handler thread is bounded.
//
// The dump is written under its temporary name and gets its final name only
// when the writer succeeded and the file is whole: a dump that fails, a full
// disk, or a process that ends while the writer is stuck leaves no file.
bool ExceptionHandler::writeDumpFileInProcess(const DumpRequest& request, void* context, Renewal renewal,
                                              DumpProgress* progress) noexcept {
    EXCEPTION_POINTERS* exceptionPointers = request.exceptionPointers;
    const AssertionInformation* assertion = request.assertion;
    bool succeeded = false;
    bool created = false;
    // Gives the report's storage back on every way out.
    struct ReportClaim {
        InProcessReport& owner;
        bool claimed = false;
        ~ReportClaim() {
            if (claimed) owner.release();
        }
    } report{report_};
    if (miniDumpWriteDump_) {
        // A dump inside another's callback: the outer one's file has these names.
        if (InterlockedCompareExchange(&namesInUse_, 0, 0) != 0) renewNames(renewal);
        names_.createDirectory();
        // The file could never take a final name that is there already.
        TemporaryDumpFile file;
        if (GetFileAttributesW(names_.finalFile()) == INVALID_FILE_ATTRIBUTES && file.create(names_.temporaryFile())) {
            InterlockedIncrement(&namesInUse_);
            created = true;
            if (progress) {
                progress->watchFile(file.handle());
                progress->step();
            }
            MINIDUMP_EXCEPTION_INFORMATION exceptionInformation = {};
            exceptionInformation.ThreadId = request.requestingThreadId;
            exceptionInformation.ExceptionPointers = exceptionPointers;
            exceptionInformation.ClientPointers = FALSE;

            ThreadIdsRecord threadIds = {InProcessThreadIdsValidity, GetCurrentThreadId(), request.requestingThreadId};
            MINIDUMP_USER_STREAM streams[2 + InProcessReport::MaximumStreams] = {};
            ULONG streamCount = 0;
            streams[streamCount++] = {ThreadIdsStreamType, sizeof(threadIds), &threadIds};
            if (assertion)
                streams[streamCount++] = {AssertionStreamType, sizeof(AssertionInformation),
                                          const_cast<AssertionInformation*>(assertion)};
            // The record and the context, read in place into storage made
            // beforehand; a dump that finds it taken goes without.
            report.claimed = report_.claim();
            if (report.claimed)
                streamCount += report_.addStreams(streams + streamCount, InProcessReport::MaximumStreams);
            MINIDUMP_USER_STREAM_INFORMATION userStreams = {};
            userStreams.UserStreamCount = streamCount;
            userStreams.UserStreamArray = streams;

            // Pointers without a record or a context (a host may pass such to an
            // on-demand dump) would make the writer read through null.
            bool usablePointers =
                exceptionPointers && exceptionPointers->ExceptionRecord && exceptionPointers->ContextRecord;
            // The writer gets the callback when there is a memory range to hand
            // out or progress to show. Only the handler thread shows progress
            // (the thread that waits for it reads the counter); a dump written
            // on the caller's thread (in this process: on-demand kinds other
            // than 3 and 4) gets the callback only for a range.
            MemoryRange range = {};
            bool hasRange = usablePointers && prepareMemoryRange(exceptionPointers->ContextRecord->Rip, range);
            if (!hasRange) range.handedOut = true;
            range.steps = progress ? progress->stepCounter() : nullptr;
            MINIDUMP_CALLBACK_INFORMATION callback = {};
            callback.CallbackRoutine = &minidumpWriterCallback;
            callback.CallbackParam = &range;

            BOOL written = miniDumpWriteDump_(GetCurrentProcess(), GetCurrentProcessId(), file.handle(),
                                              static_cast<MINIDUMP_TYPE>(dumpType_),
                                              usablePointers ? &exceptionInformation : nullptr, &userStreams,
                                              (hasRange || progress) ? &callback : nullptr);
            succeeded = written == TRUE && file.keep(names_.renameToFinal(), names_.renameToFinalSize());
            if (progress) {
                if (succeeded) progress->markWritten();
                progress->step();
            }
            // The dump is whole and has its name: a copy that fails or hangs
            // from here on costs it nothing.
            if (succeeded && report.claimed)
                report_.copyAttachments(file.handle(), names_.nextDumpId().text(), progress);
            file.discard();
            // Free again before the host's callbacks, which may ask for a dump.
            if (report.claimed) {
                report_.release();
                report.claimed = false;
            }
        }
    }
    // The callbacks get this dump's id from here: a dump inside them renews
    // the names in place.
    wchar_t dumpId[IdentifierTextLength + 1];
    copyBoundedText(dumpId, names_.nextDumpId().text(), names_.nextDumpId().length());
    bool result = succeeded;
    if (minidumpCallback_)
        result = minidumpCallback_(names_.dumpPath().text(), dumpId, context, exceptionPointers, assertion, succeeded,
                                   request.record, request.origin);
    if (created) {
        renewNames(renewal);
        InterlockedDecrement(&namesInUse_);
    }
    return result;
}

}  // namespace ZEFR
