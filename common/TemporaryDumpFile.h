// A dump file while it is written: created under its temporary name, hidden,
// and marked for deletion from the start, so that it goes with its last
// handle, also when the process ends half-way through a dump, unless it is
// kept. Keeping it checks that the file is whole, lifts the mark and the
// hidden attribute, and renames it to its final name, never over an existing
// file. So a file under a dump's final name is always a whole dump.
//
// The file may be shared with another process: the crash server creates it
// and a writer process, holding a duplicate of the handle, keeps it. The
// mark belongs to the file, not to a handle, so whichever process ends last
// takes a file that was not kept along.
//
// Every operation works on the handle and the names prepared beforehand;
// the library's side allocates nothing, so the crash path may use it (the
// system's file functions may use the heap themselves).
#pragma once

#include <windows.h>

#include <string>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

class TemporaryDumpFile {
public:
    TemporaryDumpFile() noexcept = default;
    ~TemporaryDumpFile() { discard(); }
    TemporaryDumpFile(const TemporaryDumpFile&) = delete;
    TemporaryDumpFile& operator=(const TemporaryDumpFile&) = delete;

    // Creates the file, which must not exist yet; false when it cannot be
    // created. The path text must stay unchanged until the file is closed.
    bool create(const wchar_t* temporaryPath) noexcept;
    // Takes over a handle to a temporary dump file that was created
    // elsewhere (by another process, or relative to a directory handle), and
    // marks the file again. Such a file has no path here: it is never
    // deleted by name.
    void adopt(HANDLE file) noexcept;
    HANDLE handle() const noexcept { return file_.get(); }

    // True when the file is whole and now has the final name; otherwise it
    // stays marked and goes when closed. Either way the handle stays open.
    bool keep(const FILE_RENAME_INFO& renameToFinal, DWORD renameSize) noexcept;
    // keep() with a rename of the caller's own (relative to a checked
    // directory, say): it gives the file its final name and returns 0 or a
    // Win32 error, which keepWith leaves as the thread's last error.
    using FinalRename = DWORD (*)(HANDLE file, const void* context) noexcept;
    bool keepWith(FinalRename rename, const void* context) noexcept;
    // Closes the file; one that was not kept is deleted. False when such a
    // file could be neither marked nor deleted by its path (it has none
    // here): it stays under its temporary name for its owner to remove.
    bool discard() noexcept;
    // Closes the handle and leaves the file alone: another process holding
    // the same file kept it.
    void closeKeptElsewhere() noexcept;

private:
    bool markForDeletion(bool deletion) noexcept;
    static DWORD renameByRecord(HANDLE file, const void* context) noexcept;

    velmor::lumo::osdep::UniqueHandle file_;
    const wchar_t* path_ = nullptr;
    bool marked_ = false;
    bool kept_ = false;
};

}  // namespace ZEFR
