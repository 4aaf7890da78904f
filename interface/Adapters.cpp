#include "interface/Adapters.h"

#include "interface/ExceptionHandlerWrapper.h"
#include "interface/InterfaceState.h"
#include "interface/RestoreCallbackList.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/osdep/path.h"

namespace ZEFR {

using velmor::lumo::String;

namespace {
constexpr uint32_t TerminateAfterCrash = ZEFR_OPTION_TERMINATE_AFTER_CRASH;
constexpr uint32_t NoTerminateUnderDebugger = ZEFR_OPTION_NO_TERMINATE_UNDER_DEBUGGER;
}  // namespace

bool filterAdapter(void*, EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation*)
{
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler || !handler->hostFilter)
        return true;
    return handler->hostFilter(exceptionPointers);
}

bool minidumpAdapter(const wchar_t* dumpDirectory, const wchar_t* dumpId, void* context,
                     EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation*, bool succeeded,
                     const DumpRequestInformation* request, DumpOrigin origin)
{
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (handler) {
        if (handler->hostCrashCallback2)
            handler->hostCrashCallback2(dumpId, exceptionPointers, request);
        else if (handler->hostCrashCallback)
            handler->hostCrashCallback(dumpId, exceptionPointers);
        if (handler->additionalMiniDumpCallback)
            handler->additionalMiniDumpCallback(dumpId, exceptionPointers, request);
    }

    if (origin == DumpOrigin::OnDemand) {
        // Tell the host where it went; never end the process.
        if (succeeded && context) {
            try {
                *static_cast<String*>(context) =
                    velmor::lumo::osdep::joinPath(String(dumpDirectory), String(dumpId)) + L".dmp";
            } catch (...) {
                // The host then gets an empty path, as for a failed dump.
            }
        }
        return succeeded;
    }

    if (handler && (handler->options & TerminateAfterCrash) &&
        !((handler->options & NoTerminateUnderDebugger) && IsDebuggerPresent())) {
        DWORD exitCode = MadeUpExceptionCode;
        if (exceptionPointers && exceptionPointers->ExceptionRecord)
            exitCode = exceptionPointers->ExceptionRecord->ExceptionCode;
        TerminateProcess(GetCurrentProcess(), exitCode);
    }
    return succeeded;
}

bool serverMessageAdapter(uint32_t kind, const void* payload)
{
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (handler && handler->hostMessageCallback)
        handler->hostMessageCallback(kind, payload);
    return true;
}

void preDumpAdapter()
{
    if (InterfaceState::activeHandler())
        RestoreCallbackList::runAll();
}

}  // namespace ZEFR
