// Handler identifiers, their text, and the names built from them.
#pragma once

#include <windows.h>
#include <rpc.h>

#include "common/PipeNames.h"
#include "velmor/lumo/String.h"

namespace ZEFR {

constexpr uint32_t IdentifierTextLength = 36;

using UuidCreateFunction = RPC_STATUS(RPC_ENTRY*)(UUID*);

// A fresh UUID from rpcrt4's UuidCreate, or all zero when the module or the
// entry is missing. The module stays loaded for the life of the process.
UUID createIdentifier() noexcept;

// Writes the 36 lower-case characters and a terminator; allocates nothing.
void formatIdentifier(const UUID& identifier, wchar_t (&text)[IdentifierTextLength + 1]) noexcept;
velmor::lumo::String identifierText(const UUID& identifier);

// "\\.\pipe\ZEFRCrashServices\" and the identifier text.
velmor::lumo::String messagePipeName(const velmor::lumo::String& identifierText);
// The session master pipe name of this process's session
// (formatSessionMasterPipeName).
velmor::lumo::String sessionMasterPipeName();

}  // namespace ZEFR
