// The copying of a dump's attachments beside it, once the dump is whole:
// the bounded copy of one opened file into another, the check of an opened
// source, and the rewrite of the dump's attachments stream with the
// outcomes. Opening the files is the caller's: the library opens them with
// the host's rights by path, the crash server's writer under the client's
// token and relative to the dump's checked directory.
//
// Allocates nothing and takes no lock: the data go through the caller's
// buffer, the dump's directory is read in pieces on the stack. The system's
// file functions may use the heap themselves, which is why the library runs
// this only after the dump is written.
#pragma once

#include <windows.h>

#include <cstdint>

#include "zefrInterface.h"

namespace ZEFR {

// What one dump's copies may still take.
struct AttachmentCopyBudget {
    uint64_t bytesLeft = ZEFR_ATTACHMENTS_MAXIMUM_TOTAL_BYTES;
    ULONGLONG deadline = 0;  // GetTickCount64() time; 0: none

    static AttachmentCopyBudget startingNow() noexcept {
        AttachmentCopyBudget budget;
        budget.deadline = GetTickCount64() + ZEFR_ATTACHMENTS_COPY_MILLISECONDS;
        return budget;
    }
    bool timeIsUp() const noexcept { return deadline != 0 && GetTickCount64() >= deadline; }
};

// Called after each piece copied, for a writer whose progress is watched.
struct CopyProgress {
    void (*step)(void* context) = nullptr;
    void* context = nullptr;
};

// 0 when the opened file is one to copy: a file on a disk, not a directory
// or a device; else the Win32 error that says why not.
DWORD checkAttachmentSource(HANDLE source) noexcept;

// Copies the source from its start into the new target, in pieces of the
// buffer's size, at most ZEFR_ATTACHMENT_MAXIMUM_BYTES and what the budget
// leaves, until the budget's deadline. Sets the entry's size, outcome
// (COPIED, CUT_SHORT or FAILED) and error.
void copyAttachment(HANDLE source, HANDLE target, unsigned char* buffer, DWORD bufferSize, AttachmentCopyBudget& budget,
                    const CopyProgress& progress, ZEFR_ATTACHMENT& entry) noexcept;

// Marks an entry that was not copied.
inline void failAttachment(ZEFR_ATTACHMENT& entry, DWORD error) noexcept {
    entry.outcome = ZEFR_ATTACHMENT_FAILED;
    entry.size = 0;
    entry.error = error != 0 ? error : ERROR_GEN_FAILURE;
}

// Writes the bytes over the user stream of that type in the dump, which must
// have exactly that size. 0, or the Win32 error (ERROR_NOT_FOUND when the
// dump has no such stream of that size).
DWORD rewriteUserStream(HANDLE dump, uint32_t type, const void* bytes, uint32_t size) noexcept;

}  // namespace ZEFR
