// The four callbacks the interface layer gives every handler core. Each looks
// up the active handler's host callbacks at the moment it runs.
#pragma once

#include "handler/HandlerTypes.h"

namespace ZEFR {

bool filterAdapter(void* context, EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation* assertion);
// With a context (an on-demand dump: the output text, a String), stores the
// dump's path there when it succeeded; without one (a crash), ends the
// process when the options ask for it.
bool minidumpAdapter(const wchar_t* dumpDirectory, const wchar_t* dumpId, void* context,
                     EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation* assertion, bool succeeded,
                     const DumpRequestInformation* request);
bool serverMessageAdapter(uint32_t kind, const void* payload);
void preDumpAdapter();

}  // namespace ZEFR
