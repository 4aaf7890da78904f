#include "interface/Adapters.h"

#include "interface/ExceptionHandlerWrapper.h"
#include "interface/HostCallbackScope.h"
#include "interface/InterfaceState.h"
#include "interface/RestoreCallbackList.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/osdep/CallDroppingForeignExceptions.h"
#include "velmor/lumo/osdep/path.h"

namespace ZEFR {

using velmor::lumo::String;

namespace {
constexpr uint32_t TerminateAfterCrash = ZEFR_OPTION_TERMINATE_AFTER_CRASH;
constexpr uint32_t NoTerminateUnderDebugger = ZEFR_OPTION_NO_TERMINATE_UNDER_DEBUGGER;

// Runs one call into the host with the thread marked as inside its callback;
// an exception that the callback throws, of this runtime or of another
// compiler's, is dropped. False when one was.
template <typename Call>
bool callHost(const ExceptionHandlerWrapper* handler, Call call) noexcept {
    HostCallbackScope scope(handler);
    return velmor::lumo::osdep::CallDroppingForeignExceptions(call);
}

// A handler thread left behind by a handler that has since been destroyed
// (its crash request was given up on) runs nothing of the host's: the host
// has let that handler go, and the active one, if any, is another.
bool isLeftBehind(const ExceptionHandlerWrapper* active) noexcept {
    void* owner = HandlerThread::ownerOfThisThread();
    return owner && owner != static_cast<const ExceptionHandler*>(active);
}
}  // namespace

bool filterAdapter(void*, EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation*) {
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (isLeftBehind(handler)) return false;
    if (!handler || !handler->hostFilter) return true;
    bool accepted = true;
    // A filter that throws has not refused the dump.
    if (!callHost(handler, [&] { accepted = handler->hostFilter(exceptionPointers); })) accepted = true;
    return accepted;
}

bool minidumpAdapter(const wchar_t* dumpDirectory, const wchar_t* dumpId, void* context,
                     EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation*, bool succeeded,
                     const DumpRequestInformation* request, DumpOrigin origin) {
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (isLeftBehind(handler)) return false;
    if (handler) {
        if (ZEFR_HostCrashCallback2 callback2 = handler->hostCrashCallback2)
            callHost(handler, [&] { callback2(dumpId, exceptionPointers, request); });
        else if (ZEFR_HostCrashCallback callback = handler->hostCrashCallback)
            callHost(handler, [&] { callback(dumpId, exceptionPointers); });
        if (ZEFR_AdditionalMiniDumpCallback additional = handler->additionalMiniDumpCallback)
            callHost(handler, [&] { additional(dumpId, exceptionPointers, request); });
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

bool serverMessageAdapter(uint32_t kind, const void* payload) {
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (handler) {
        if (ZEFR_HostMessageCallback callback = handler->hostMessageCallback)
            callHost(handler, [&] { callback(kind, payload); });
    }
    return true;
}

void preDumpAdapter() {
    if (InterfaceState::activeHandler()) RestoreCallbackList::runAll();
}

}  // namespace ZEFR
