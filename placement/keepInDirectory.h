// The last step of every dump written for another process: a whole
// temporary dump file gets its final name inside the directory it was
// created in, by a rename relative to that directory's checked handle.
#pragma once

#include <windows.h>

#include <string>

#include "common/TemporaryDumpFile.h"

namespace ZEFR::placement {

// TemporaryDumpFile::keepWith with the rename to the single name `name`
// relative to `directory`, never over an existing file. False when the file
// is not whole (the thread's last error then stays 0) or the rename failed
// (its error is the thread's last error). Allocates nothing.
bool keepInDirectory(TemporaryDumpFile& file, HANDLE directory, const std::wstring& name) noexcept;

}  // namespace ZEFR::placement
