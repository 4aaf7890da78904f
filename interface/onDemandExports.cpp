// On-demand dumps and messages to the crash server.
#include <windows.h>

#include <cstring>

#include "handler/HandlerStack.h"
#include "handler/HandlerTypes.h"
#include "interface/ExceptionHandlerWrapper.h"
#include "interface/HostCallbackScope.h"
#include "interface/InterfaceState.h"
#include "interface/RestoreCallbackList.h"
#include "common/TextCopy.h"
#include "velmor/lumo/AbsTime.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/osdep/AbsTimeToString.h"
#include "zefrInterface.h"

using velmor::lumo::String;
using ZEFR::HandlerStack;
using ZEFR::InterfaceLock;
using ZEFR::InterfaceState;
using ZEFR::ProcessLock;

namespace {

bool hasExceptionRecord(const EXCEPTION_POINTERS* exceptionPointers) noexcept {
    return exceptionPointers && exceptionPointers->ExceptionRecord;
}

bool runsRestoreCallbacks(const EXCEPTION_POINTERS* exceptionPointers,
                          const ZEFR_DUMP_REQUEST_INFORMATION* request) noexcept {
    if (request)
        return request->kind == ZEFR::DumpKindWithRestore || request->kind == ZEFR::DumpKindCrash ||
               request->kind == ZEFR::DumpKindAssertion;
    return hasExceptionRecord(exceptionPointers);
}

// The current local time, for instance 2024-03-05 14:07:09.250.
void stampRequestTime(ZEFR_DUMP_REQUEST_INFORMATION& request) {
    String now = velmor::lumo::osdep::AbsTimeToString(velmor::lumo::AbsTime::now(), L"%Y-%m-%d", L"%H:%M:%S", 3,
                                                      velmor::lumo::osdep::kTimeZoneLocalByCRuntime, false, nullptr,
                                                      velmor::lumo::osdep::kDecimalSeparatorUser);
    ZEFR::copyBoundedText(request.time, now.text(), now.length());
}

// Has the handler write the dump; the minidump adapter puts the dump's path
// into the returned text when it succeeded.
String writeDumpForHost(ExceptionHandlerWrapper& handler, EXCEPTION_POINTERS* exceptionPointers,
                        const ZEFR_DUMP_REQUEST_INFORMATION& request) {
    String output;
    ProcessLock::Guard guard(HandlerStack::lock());
    if (exceptionPointers)
        handler.dumpForException(exceptionPointers, &output, &request);
    else
        handler.dumpOnDemand(request, &output);
    return output;
}

}  // namespace

extern "C" uint32_t WINAPI zefr_generateDumpFile(EXCEPTION_POINTERS* exceptionPointers,
                                                 const ZEFR_DUMP_REQUEST_INFORMATION* request, wchar_t* pathBuffer,
                                                 size_t pathBufferSize) {
    if (pathBuffer && pathBufferSize >= 1) pathBuffer[0] = L'\0';
    // No dump inside a dump: a host callback that asks for one gets none.
    if (ZEFR::HostCallbackScope::current()) return 0;
    InterfaceLock::Guard guard(InterfaceState::lock());
    try {
        if (!InterfaceState::activeHandler()) return 0;
        if (runsRestoreCallbacks(exceptionPointers, request)) ZEFR::RestoreCallbackList::runAll();
        // A restore callback may have cleaned up the handler.
        ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
        if (!handler) return 0;
        uint32_t options = handler->options;
        bool debugger = IsDebuggerPresent() != FALSE;

        if ((options & (ZEFR_OPTION_ON_DEMAND_DUMPS | ZEFR_OPTION_FULL_DUMPS)) &&
            !((options & ZEFR_OPTION_NO_DUMP_UNDER_DEBUGGER) && debugger)) {
            // The host's record is never written.
            ZEFR_DUMP_REQUEST_INFORMATION local = {};
            if (request)
                std::memcpy(&local, request, sizeof(local));
            else
                local.kind = hasExceptionRecord(exceptionPointers) ? ZEFR::DumpKindCrash : ZEFR::DumpKindOnDemand;
            if (local.time[0] == L'\0') stampRequestTime(local);
            String output = writeDumpForHost(*handler, exceptionPointers, local);
            if (pathBuffer && pathBufferSize >= 2)
                ZEFR::copyBoundedText(pathBuffer, pathBufferSize, output.text(), output.length());
        }

        if (!(options & ZEFR_OPTION_GENERATE_RETURNS_ONE)) return 0;
        return (options & ZEFR_OPTION_GENERATE_ZERO_UNDER_DEBUGGER) && debugger ? 0 : 1;
    } catch (...) {
        return 0;
    }
}

extern "C" uint32_t WINAPI zefr_sendMessageToServer(uint32_t messageType, const void* payload) {
    if (ZEFR::HostCallbackScope::current()) return 0;
    InterfaceLock::Guard guard(InterfaceState::lock());
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler) return 0;
    return handler->sendMessageToServer(messageType, payload) != 0 ? 1 : 0;
}
