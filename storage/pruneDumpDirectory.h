#pragma once

#include <cstdint>

namespace ZEFR {

// Keeps the `maximumCount` most recently written visible entries (files and
// subdirectories alike) directly in `dumpDirectory` and removes the others,
// the newest of them first. Subdirectories go with all they hold; hidden
// entries are neither counted nor removed. A count of 0 means no limit.
//
// Throws InvalidArgument for a missing or relative directory path, WinError
// when the directory cannot be listed, and the error of the first removal
// that fails; entries removed before it stay removed.
void pruneDumpDirectory(const wchar_t* dumpDirectory, uint32_t maximumCount);

} // namespace ZEFR
