// One dump's files in a client's folder as the crash server holds them
// while a writer works: the client's directory, opened and checked by its
// place's rules, and "<dump id>.tmp" created relative to it, hidden and
// marked to go with its last handle (TemporaryDumpFile). The writer renames
// it to "<dump id>.dmp" relative to the same directory handle. Nothing here
// creates, renames or deletes by a path: the paths are for the log, the
// client's answer and the uploader.
//
// Threads: the server's main thread only.
#pragma once

#include <windows.h>

#include <string>

#include "common/TemporaryDumpFile.h"
#include "placement/CheckedDirectory.h"
#include "placement/DumpPlace.h"

namespace ZEFR::placement {

class PlacedDump {
public:
    PlacedDump() = default;
    PlacedDump(const PlacedDump&) = delete;
    PlacedDump& operator=(const PlacedDump&) = delete;
    ~PlacedDump() { discard(); }

    // Opens the place's directory (openDumpDirectory). 0 or why not.
    DWORD openDirectory(const DumpPlace& place);
    // Creates "<dump id>.tmp" in it with read, write and delete access,
    // shared with no one, hidden and marked for deletion. 0 or why not
    // (ERROR_FILE_EXISTS when the name is taken).
    DWORD createFile(const std::wstring& dumpId);

    HANDLE directoryHandle() const { return directory_.handle(); }
    HANDLE fileHandle() const { return file_.handle(); }
    const std::wstring& directory() const { return directory_.path(); }
    const std::wstring& dumpId() const { return dumpId_; }
    // "<dump id>.dmp": what the writer renames the file to.
    std::wstring finalName() const { return dumpId_ + L".dmp"; }
    // Its path, for the log and the uploader; never opened here.
    std::wstring finalPath() const { return directory_.pathOf(finalName()); }

    // Whether "<dump id>.dmp" in the directory is this dump's own file,
    // which a writer kept.
    bool keptUnderFinalName() const;
    // The file goes: its mark, or where the mark was refused its entry,
    // deleted relative to the directory.
    void discard();
    // A writer kept the file: the handles close, the file stays.
    void closeKeptElsewhere();

private:
    CheckedDirectory directory_;
    TemporaryDumpFile file_;
    std::wstring dumpId_;
};

}  // namespace ZEFR::placement
