// The four callbacks the interface layer gives every handler core. Each looks
// up the active handler's host callbacks at the moment it runs.
#pragma once

#include "handler/HandlerTypes.h"

namespace ZEFR {

bool filterAdapter(void* context, EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation* assertion);
// For an on-demand dump, stores the dump's path in the context (the output
// text, a String) when it succeeded; for a crash dump, ends the process when
// the options ask for it.
bool minidumpAdapter(const wchar_t* dumpDirectory, const wchar_t* dumpId, void* context,
                     EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation* assertion, bool succeeded,
                     const DumpRequestInformation* request, DumpOrigin origin);
bool serverMessageAdapter(uint32_t kind, const void* payload);
void preDumpAdapter();

}  // namespace ZEFR
