// Where the crash server may write a client's dumps: the checks on the
// text of the directory a client registers, and the names of the dump
// files. Pure functions of their texts (the dump id aside): nothing here
// touches a file. How the server reaches the directory is DumpPlace's.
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
    NetworkPath,   // a client of another user named a \\server\share directory
    NoUser,        // a client of another user whose user could not be read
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

// Whether a normalized directory is on a network share (\\server\share\...).
bool isNetworkPath(const std::wstring& directory);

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

// The first root that the directory lies under, or null.
const std::wstring* rootOf(const std::wstring& directory, const std::vector<std::wstring>& roots);

}  // namespace ZEFR::placement
