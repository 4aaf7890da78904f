#pragma once
// Windows path operations on UTF-16 paths. Separators are backslashes; every
// operation works on the text alone unless it names a file-system action.

#include "velmor/lumo/String.h"

namespace velmor::lumo::osdep {

// True for "X:\..." and "XY:\..." (X, Y letters of the current locale) and for
// paths that begin with two backslashes (network and extended-length paths).
bool isAbsolutePath(const wchar_t* path);
bool isAbsolutePath(const String& path);

// True when the path is absolute, its attributes can be read and it is a
// directory. Never throws.
bool isDirectory(const wchar_t* path);
bool isDirectory(const String& path);

// True when the path is absolute and names a reparse point tagged as a
// symbolic link. Never throws.
bool isSymbolicLink(const wchar_t* path);
bool isSymbolicLink(const String& path);

// The path itself when it is absolute or the directory is empty; otherwise the
// directory and the path with exactly one backslash between them.
String joinPath(const String& directory, const String& path);

// Appends a backslash unless the path already ends in one. Throws
// InvalidArgument for an empty path.
void ensureTrailingBackslash(String& path);

// The process's current directory.
String currentDirectory();

// The current directory for ".", else joinPath(currentDirectory(), path).
String absolutePath(const String& path);

// The part of the path before its last run of separators. A drive and its
// leading backslashes are kept ("C:\" for "C:\dumps"); a bare name gives "".
String directoryPart(const String& path);

// The extended-length form ("\\?\C:\..." or "\\?\UNC\server\...") of the
// path, made absolute with its dots resolved; "" when that is impossible.
String longPathForm(const String& path);

// The absolute path with "." and ".." components resolved; "" for a relative
// path, for a ".." above the root and for a "..." component.
String normalizeDots(const String& path);

// A copy with every forward slash turned into a backslash.
String withBackslashes(const String& path);

// Deletes one file (or a directory symbolic link). A hidden file that the
// system refuses is retried once without its hidden attribute; a read-only file
// stays. Failures throw unless quiet.
void deleteFile(const wchar_t* path, bool quiet = false);
void deleteFile(const String& path, bool quiet = false);

// Removes one empty directory. NonexistentException when the path is no
// directory, AccessDenied when it cannot be removed.
void removeDirectory(const wchar_t* path);
void removeDirectory(const String& path);

// Removes a directory with everything in it. A directory that is a reparse
// point (symbolic link, junction or anything else) is never entered: only the
// entry itself is removed, so nothing outside the given directory is touched.
void removeTree(const wchar_t* path);
void removeTree(const String& path);

}  // namespace velmor::lumo::osdep
