/*
 * Adds the application record and the context store's contents to a minidump as user streams, then
 * copies the attached files into a folder named after the dump id. prepare allocates the storage
 * up front; for each dump the order is claim, addStreams, the dump itself, copyAttachments,
 * release. contextFilled_ carries the outcome of addStreams to copyAttachments.
 */
#include "handler/InProcessReport.h"

#include <cstring>

#include "common/AttachmentCopy.h"
#include "handler/ContextStore.h"
#include "handler/DumpFileNames.h"
#include "handler/HandlerThread.h"
#include "handler/Identifier.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

namespace {

using velmor::lumo::osdep::UniqueHandle;

// The folder, a backslash, the id, a backslash and the longest copy name.
constexpr size_t CopyPathRoom = 1 + IdentifierTextLength + 1 + ZEFR_ATTACHMENT_PATH_CHARACTERS;

// Counts as a step in the handler thread's progress, so that HandlerThread::run does not take a
// long copy for a stall.
void stepProgress(void* progress) { static_cast<DumpProgress*>(progress)->step(); }

}  // namespace

void InProcessReport::prepare(const ApplicationInformation* record, const DumpFileNames& names) {
    // A repeated call keeps the first record and buffers; only the path is built anew.
    if (record && !record_) record_.reset(new ApplicationInformation(*record));
    if (!context_) context_.reset(new ContextStreamRecords());
    if (!copyBuffer_) copyBuffer_.reset(new unsigned char[CopyBufferSize]);
    dumpPathLength_ = names.extendedDumpPathLength();
    // copyAttachments appends to this buffer without checking its size, so it must hold the
    // longest id and name; the extra 1 is for the terminator.
    copyPath_.reset(new wchar_t[dumpPathLength_ + CopyPathRoom + 1]());
    std::memcpy(copyPath_.get(), names.extendedDumpPath(), dumpPathLength_ * sizeof(wchar_t));
    // The store's block is made ready before the first dump reads it.
    ContextStore::process();
}

bool InProcessReport::claim() noexcept {
    if (!context_) return false;
    // One dump at a time may use the shared storage; a second claim fails at once instead of
    // waiting. Each successful claim needs a release.
    if (InterlockedCompareExchange(&inUse_, 1, 0) != 0) return false;
    // Cleared so that an earlier dump's attachments are not copied again if addStreams does not
    // run for this one.
    contextFilled_ = false;
    return true;
}

void InProcessReport::release() noexcept { InterlockedExchange(&inUse_, 0); }

// Crash path: reads the block in place into storage made beforehand.
uint32_t InProcessReport::addStreams(MINIDUMP_USER_STREAM* streams, uint32_t room) noexcept {
    uint32_t added = 0;
    if (record_ && added < room) {
        streams[added].Type = ZEFR_STREAM_APPLICATION_INFORMATION;
        streams[added].BufferSize = sizeof(ApplicationInformation);
        // The stream entries point into this object's storage, which must stay unchanged until the
        // dump is written.
        streams[added].Buffer = record_.get();
        ++added;
    }
    contextFilled_ = fillContextStreams(LiveContextEntries(ContextStore::process().block()), *context_);
    // The three context streams go in together or not at all. With room for 3 and the record
    // already added, 2 places remain, so only the record is reported and no attachments are
    // copied.
    if (!contextFilled_ || room - added < 3) {
        contextFilled_ = false;
        return added;
    }
    ContextStreamRecords& records = *context_;
    streams[added++] = {ZEFR_STREAM_CONTEXT, sizeof(records.context), &records.context};
    streams[added++] = {ZEFR_STREAM_BREADCRUMBS, records.breadcrumbs.streamSize(), &records.breadcrumbs};
    streams[added++] = {ZEFR_STREAM_ATTACHMENTS, records.attachments.streamSize(), &records.attachments};
    return added;
}

// After the dump: the files are the host's own, opened by path with its
// rights. What cannot be copied says why in its entry; the dump stays as it
// is whatever happens here.
void InProcessReport::copyAttachments(HANDLE dump, const wchar_t* dumpId, DumpProgress* progress) noexcept {
    if (!contextFilled_ || !copyPath_) return;
    AttachmentsStreamRecord& attachments = context_->attachments;
    if (attachments.header.count == 0) return;

    wchar_t* path = copyPath_.get();
    size_t length = dumpPathLength_;
    path[length++] = L'\\';
    for (size_t i = 0; i < IdentifierTextLength && dumpId[i] != L'\0'; ++i) path[length++] = dumpId[i];
    path[length] = L'\0';
    // A folder that already exists counts as an error too, and the error is then noted in every
    // entry.
    const DWORD folderError = CreateDirectoryW(path, nullptr) ? 0 : GetLastError();
    path[length++] = L'\\';

    AttachmentCopyBudget budget = AttachmentCopyBudget::startingNow();
    CopyProgress steps;
    if (progress) steps = CopyProgress{&stepProgress, progress};
    for (uint32_t i = 0; i < attachments.header.count; ++i) {
        ZEFR_ATTACHMENT& entry = attachments.entries[i];
        // The loop goes on after a timeout so that each remaining entry gets its reason.
        if (folderError != 0 || budget.timeIsUp()) {
            failAttachment(entry, folderError != 0 ? folderError : ERROR_TIMEOUT);
            continue;
        }
        // length stays at the end of the folder part, so each name overwrites the one before.
        size_t end = length;
        for (size_t c = 0; c < ZEFR_ATTACHMENT_PATH_CHARACTERS && entry.name[c] != L'\0'; ++c)
            path[end++] = entry.name[c];
        path[end] = L'\0';
        // Full sharing lets a file be read that the host still holds open for writing, such as a
        // log.
        UniqueHandle source(CreateFileW(entry.source, GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!source) {
            failAttachment(entry, GetLastError());
            continue;
        }
        if (DWORD error = checkAttachmentSource(source.get())) {
            failAttachment(entry, error);
            continue;
        }
        // CREATE_NEW never overwrites: a second entry with the same name fails with
        // ERROR_FILE_EXISTS.
        UniqueHandle target(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!target) {
            failAttachment(entry, GetLastError());
            continue;
        }
        copyAttachment(source.get(), target.get(), copyBuffer_.get(), CopyBufferSize, budget, steps, entry);
        if (progress) progress->step();
    }
    // The dump was written before the copying, so the results noted in the entries reach it only
    // through this rewrite.
    rewriteUserStream(dump, ZEFR_STREAM_ATTACHMENTS, &attachments, attachments.streamSize());
}

}  // namespace ZEFR
