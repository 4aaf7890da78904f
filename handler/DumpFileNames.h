// The names of a handler's next in-process dump file: the handler's dump
// directory, the next dump id and the file's full path.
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
    const velmor::lumo::String& nextDumpPath() const noexcept { return nextDumpPath_; }
    // The form to create the file with: the extended-length one for a path
    // too long for the plain form.
    const wchar_t* fileToCreate() const noexcept {
        return nextDumpPathIsLong_ ? extendedNextDumpPath_.text() : nextDumpPath_.text();
    }

private:
    velmor::lumo::String dumpPath_;
    velmor::lumo::String nextDumpId_;
    velmor::lumo::String nextDumpPath_;
    // Extended-length forms (\\?\...): the file's for paths too long for the
    // plain form; the directory's is cut at each backslash in turn to create
    // the parents.
    std::unique_ptr<wchar_t[]> extendedDumpPath_;
    uint32_t extendedDumpPathLength_ = 0;
    velmor::lumo::String extendedNextDumpPath_;
    bool nextDumpPathIsLong_ = false;
};

}  // namespace ZEFR
