// Where the crash server says it puts this client's dumps. A server that
// keeps one folder per user below a dump root places another user's client
// that named ROOT\app in ROOT\<that user's SID>\app, and tells the client so
// in the registration reply (common/PipeProtocol.h, DumpsInUserFolder): the
// client then reports that directory (zefr_getProcessReportDetails) instead
// of the one it named.
#pragma once

#include <windows.h>

#include <cstdint>

#include "velmor/lumo/String.h"

namespace ZEFR {

// The directory the dumps of `directory` go to by the reply's word: with
// DumpsInUserFolder | N, the directory with a backslash and the SID text
// inserted after its drive ("X:") and its first N names. False, and placed
// empty, for the word 0 (the dumps go where they were meant to), for a word
// with bits this client does not know, and for one that does not fit the
// directory (no drive, fewer names): the client then names its own
// directory, as with an older server. Throws std::bad_alloc.
bool placedDumpDirectory(uint32_t word, const velmor::lumo::String& directory, const velmor::lumo::String& userSid,
                         velmor::lumo::String& placed);

// This process's user as a SID text (S-1-5-21-...); false when it cannot
// be read. Throws std::bad_alloc.
bool processUserSidText(velmor::lumo::String& text);

}  // namespace ZEFR
