#pragma once
#include <windows.h>

namespace velmor::lumo::osdep {

// Where a DLL that the system ships may come from.
enum class LibrarySource {
    SystemFolderOnly,
    // A copy beside the process's executable first (a host may ship a newer
    // one), then the system folder.
    ExecutableFolderThenSystem,
};

// Loads a system DLL by its bare name, never from the current directory or
// PATH, where anyone who may write there could put a DLL of that name. A
// module of that name that the process has loaded already is taken, as the
// loader does. Where the system lacks the restricted search (Windows 7
// without KB2533623), the same places are tried by full path. Null with the
// thread's last error when none loads.
HMODULE LoadSystemLibrary(const wchar_t* name, LibrarySource source) noexcept;

}  // namespace velmor::lumo::osdep
