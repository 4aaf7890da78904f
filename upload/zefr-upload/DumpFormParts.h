#pragma once
// The form parts of a dump on disk, for a dump whose upload state holds none
// (written by a server without --upload, or a damaged state): what the crash
// server would have sent that the dump itself records.
#include <windows.h>

#include <optional>
#include <string>

#include "upload/FormPart.h"

namespace ZEFR {

// The process id in the dump's misc-info stream; nothing for a file that is
// no minidump or records no process id. Reads the header, the stream
// directory and that stream alone, however large the dump.
std::optional<DWORD> dumpProcessId(const std::wstring& dumpPath);

// "process_id" as the server names it, when the dump records one.
FormParts dumpFormParts(const std::wstring& dumpPath);

}  // namespace ZEFR
