// The names of a handler's next in-process dump file: the handler's dump
// directory, the next dump id, the file's full path, the temporary name it
// is written under, and the rename to its final name.
//
// Every text is built at its full length when the names are prepared; a
// renewal writes the new id into the same characters. So neither a dump nor
// the renewal after it builds a string: the library's side of it never
// touches the heap.
#pragma once

#include <windows.h>
#include <rpc.h>

#include <cstdint>
#include <memory>

#include "velmor/lumo/String.h"

namespace ZEFR {

class DumpFileNames {
public:
    // Throws std::bad_alloc.
    void prepare(const velmor::lumo::String& dumpPath, const UUID& firstId);
    // Overwrites characters; allocates nothing and calls nothing.
    void renew(const UUID& id) noexcept;
    // Creates the dump directory with every missing parent, level by level,
    // through kernel32 alone: the shell's helper would have to be loaded,
    // and loading a module at crash time can wait on a loader lock that the
    // crashed thread holds. Failures show as a failed file creation. Builds
    // no text; CreateDirectoryW itself may use the heap.
    void createDirectory() noexcept;

    const velmor::lumo::String& dumpPath() const noexcept { return dumpPath_; }
    const velmor::lumo::String& nextDumpId() const noexcept { return nextDumpId_; }
    // <dump path>\<dump id>.dmp: the name a whole dump gets, and the one
    // announced to the host.
    const velmor::lumo::String& nextDumpPath() const noexcept { return nextDumpPath_; }
    // The forms to open the files with: the extended-length ones for paths
    // too long for the plain form. The temporary name, <dump id>.tmp, is as
    // long as the final one.
    const wchar_t* finalFile() const noexcept { return finalFile_.text(); }
    const wchar_t* temporaryFile() const noexcept { return temporaryFile_.text(); }
    // The rename of the temporary file to the final name, never over an
    // existing file, for SetFileInformationByHandle.
    const FILE_RENAME_INFO& renameToFinal() const noexcept {
        return *reinterpret_cast<const FILE_RENAME_INFO*>(renameToFinal_.get());
    }
    DWORD renameToFinalSize() const noexcept { return renameToFinalSize_; }
    // The dump directory's extended-length form (\\?\...) and its length,
    // for the folders beside the dumps. createDirectory cuts it for a moment,
    // on the dump's own thread.
    const wchar_t* extendedDumpPath() const noexcept { return extendedDumpPath_.get(); }
    uint32_t extendedDumpPathLength() const noexcept { return extendedDumpPathLength_; }

private:
    velmor::lumo::String dumpPath_;
    velmor::lumo::String nextDumpId_;
    velmor::lumo::String nextDumpPath_;
    // The directory's extended-length form (\\?\...), cut at each backslash
    // in turn to create the parents.
    std::unique_ptr<wchar_t[]> extendedDumpPath_;
    uint32_t extendedDumpPathLength_ = 0;
    // The two file names in the form to open them with, and where their id
    // starts.
    velmor::lumo::String finalFile_;
    velmor::lumo::String temporaryFile_;
    uint32_t fileIdOffset_ = 0;
    // A FILE_RENAME_INFO naming finalFile_; 64-bit units for its alignment.
    std::unique_ptr<uint64_t[]> renameToFinal_;
    DWORD renameToFinalSize_ = 0;
};

}  // namespace ZEFR
