// Where the crash server may write a client's dumps: the checks on the
// directory a client registers, the rule for clients of other users, and the
// names of the dump files.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ZEFR::placement {

enum class DirectoryProblem {
    None,
    Unterminated,  // no terminator inside the field
    Empty,
    NotAbsolute,   // neither X:\... nor \\server\share\...
    DevicePath,    // \\?\ and \\.\ paths
    BadComponent,  // ".", "..", a name ending in a dot or space, or a character Windows refuses
    DeviceName,    // a name Windows takes for a device (NUL, CON, COM1, nul.txt, ...)
    TooLong,
    OutsideRoots,  // a client of another user named a directory outside every --dump-root
};

const char* describe(DirectoryProblem problem);

// The longest directory the server accepts: a dump id, a backslash and
// ".dmp" must still fit in a path of 259 characters.
constexpr size_t MaximumDumpDirectoryLength = 259 - 1 - 36 - 4;

// Checks a directory text and gives its normal form: backslashes only, no
// repeated or trailing backslash. Nothing that could leave the named
// directory (relative parts, device paths, streams) is accepted.
DirectoryProblem checkDirectoryText(const std::wstring& text, std::wstring& normalized);

// The same for a fixed-size field of a client's message, which must hold its
// terminator.
DirectoryProblem checkDirectoryField(const wchar_t* field, size_t capacity, std::wstring& normalized);

// Whether a normalized directory is one of the roots or lies below one
// (compared without regard to case, on whole names).
bool isUnderRoot(const std::wstring& directory, const std::vector<std::wstring>& roots);

// The rule for where a client's dumps go by its text alone: a client of the
// server's own user may name any acceptable directory; a client of another
// user one under a root. Registration also takes another user's directory
// outside the roots when that user's own token may create files there
// (checkPipeClientMayCreateIn).
DirectoryProblem checkDumpDirectory(const wchar_t* field, size_t capacity, bool sameUser,
                                    const std::vector<std::wstring>& roots, std::wstring& normalized);

// A fresh dump id: 36 lower-case hexadecimal characters and hyphens.
std::wstring newDumpId();

// One name of a path: not empty, not made of dots, no trailing dot or
// space (Windows would drop them and reach another name), no separator, and
// no character that Windows refuses in names or that opens a stream.
bool isPlainName(const std::wstring& name);

// Whether a single name of a path is one that Windows takes for a device
// wherever it stands: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9 (also
// with the superscript digits), CONIN$ and CONOUT$, without regard to case,
// and each also with an extension or trailing spaces ("nul.txt", "COM1 ").
bool isDeviceName(const std::wstring& name);

// Tries whether a dump could be written into the directory: creates its
// missing parts below the nearest directory that exists (with the link rule
// of createDumpDirectory when a root is given), creates and deletes a file in
// it, and then removes the directories the try created, so that it leaves
// nothing behind. Returns 0 or the Win32 error that stopped it
// (ERROR_DIRECTORY when a part of the path is a file).
DWORD tryDumpDirectory(const std::wstring& directory, const std::wstring* root);

// Creates the directory and its missing parents; returns a Win32 error, 0 on
// success. With a root given (the one the directory lies under), a name
// below the root that is a link or junction is refused
// (ERROR_CANT_ACCESS_FILE): a client of another user must not point the
// server at a place outside the root.
DWORD createDumpDirectory(const std::wstring& directory, const std::wstring* root);

// The nearest part of a normalized directory that exists (the directory
// itself when it exists, and then itself is true). Empty when no part of it
// exists (error: why) or a part is a file (ERROR_DIRECTORY).
std::wstring nearestExistingDirectory(const std::wstring& directory, bool& itself, DWORD& error);

// The first root that the directory lies under, or null.
const std::wstring* rootOf(const std::wstring& directory, const std::vector<std::wstring>& roots);

}  // namespace ZEFR::placement
