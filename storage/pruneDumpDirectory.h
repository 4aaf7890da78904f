#pragma once

#include <cstdint>

namespace ZEFR {

// Keeps the `maximumCount` most recently written visible handler directories
// directly in `dumpDirectory` (subdirectories named by an identifier text,
// 36 lower-case hex digits and hyphens) and removes the others with all they
// hold, the newest of them first. Every other entry (files, other folders,
// hidden entries) is neither counted nor touched. A count of 0 means no
// limit.
//
// An entry that cannot be removed because a file in it is in use (open
// without delete sharing, a dump still being written), or that changed while
// it was removed, is skipped: it stays with whatever its removal had not yet
// reached, and the older entries are still removed. Returns how many entries
// were skipped so.
//
// Throws InvalidArgument for a missing or relative directory path, WinError
// when the directory cannot be listed, and the error of the first removal
// that fails for another reason; entries removed before it stay removed.
uint32_t pruneDumpDirectory(const wchar_t* dumpDirectory, uint32_t maximumCount);

}  // namespace ZEFR
