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
// Throws InvalidArgument for a missing or relative directory path, WinError
// when the directory cannot be listed, and the error of the first removal
// that fails; entries removed before it stay removed.
void pruneDumpDirectory(const wchar_t* dumpDirectory, uint32_t maximumCount);

}  // namespace ZEFR
