// The host callbacks of the test host. Each one reports what it sees as one
// output line; some can be told to refuse or to crash, so that tests can watch
// the library meet a misbehaving host.
#pragma once

#include "zefrInterface.h"

enum class FilterBehaviour { Accept, Refuse, Crash };
// CrashOnce and GenerateOnce act in the first crash callback only; the
// latter asks for an on-demand dump of kind 0 from inside it.
// Hang never returns.
enum class CrashCallbackBehaviour { Report, Crash, CrashOnce, GenerateOnce, Hang };
enum class PreviousFilterBehaviour { ExecuteHandler, ContinueSearch };
enum class RestoreBehaviour { Report, Throw, Crash };

struct HostCallbackSettings {
    FilterBehaviour filter = FilterBehaviour::Accept;
    CrashCallbackBehaviour crashCallback = CrashCallbackBehaviour::Report;
    PreviousFilterBehaviour previousFilter = PreviousFilterBehaviour::ExecuteHandler;
};

HostCallbackSettings& hostCallbackSettings();

bool hostFilter(EXCEPTION_POINTERS* exceptionPointers);
void hostCrashCallback(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers);
void hostCrashCallback2(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers,
                        const ZEFR_DUMP_REQUEST_INFORMATION* request);
void hostMessageCallback(uint32_t kind, const void* payload);
// How many messages hostMessageCallback has seen.
volatile LONG& hostMessageCount();
void hostAdditionalMiniDumpCallback(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers,
                                    const ZEFR_DUMP_REQUEST_INFORMATION* request);

// The filter that the host installs itself before the library, standing for
// whatever a real process had before (the "previous filter").
LONG WINAPI hostPreviousFilter(EXCEPTION_POINTERS* exceptionPointers);

// Restore callbacks come in a few named flavours; the name (a single letter
// A to F) is the context. Different letters are different functions, because
// the library keeps one entry per function.
ZEFR_RestoreCallback restoreCallbackFor(char name, RestoreBehaviour behaviour);

// The process-wide unhandled-exception filter at this moment.
LPTOP_LEVEL_EXCEPTION_FILTER currentUnhandledExceptionFilter();

// Faults at once with an access violation (a write to a low address).
void raiseAccessViolation();
