// The few native file calls that the Win32 file functions do not offer:
// opening and creating a name relative to a directory handle, renaming a file
// relative to one, and reading one directory entry. Each is looked up in
// ntdll.dll on first use (ntdll is in every process, so nothing is loaded)
// and reports a Win32 error, 0 on success.
//
// Names are single names inside the directory; the system refuses "..",
// separators and empty names for files. Nothing here allocates: the rename
// record and the entry buffer live on the stack.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace ZEFR::placement::nt {

// Create dispositions and options of the native create call.
constexpr ULONG OpenExisting = 1;  // FILE_OPEN
constexpr ULONG CreateNew = 2;     // FILE_CREATE
constexpr ULONG DirectoryFile = 0x00000001;
constexpr ULONG NonDirectoryFile = 0x00000040;
constexpr ULONG DeleteOnClose = 0x00001000;
// The reparse point itself (a junction, a symbolic link), not its target.
constexpr ULONG OpenReparsePoint = 0x00200000;

// Opens or creates `name` (length characters) relative to the directory
// `root`, or an absolute native path ("\??\C:\...") when root is null. The
// handle is for synchronous I/O. An empty name relative to root opens root
// again. A new file or directory gets the security descriptor when one is
// given, instead of what it would inherit.
DWORD openRelative(HANDLE root, const wchar_t* name, size_t length, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, ULONG attributes, HANDLE& handle, PSECURITY_DESCRIPTOR security = nullptr) noexcept;

// Gives the open file the name `name` inside `directory`: never over an
// existing file (ERROR_ALREADY_EXISTS), or, with replaceExisting, over a
// file of that name (a state file written anew). The file needs DELETE
// access; name at most MAX_PATH characters.
DWORD renameRelative(HANDLE file, HANDLE directory, const wchar_t* name, size_t length,
                     bool replaceExisting = false) noexcept;

// What the directory's own listing says of one of its entries: its
// attributes and file id. Read through a handle of its own, since a
// directory handle keeps the first name pattern it was listed with.
// ERROR_FILE_NOT_FOUND when there is no such entry.
DWORD entryOf(HANDLE directory, const wchar_t* name, size_t length, DWORD& attributes, uint64_t& fileId) noexcept;

}  // namespace ZEFR::placement::nt
