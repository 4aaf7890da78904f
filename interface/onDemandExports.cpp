// On-demand dumps and messages to the crash server.
#include <windows.h>

#include <cstddef>

#include "handler/HandlerStack.h"
#include "handler/HandlerTypes.h"
#include "interface/ExceptionHandlerWrapper.h"
#include "interface/HostCallbackScope.h"
#include "interface/InterfaceState.h"
#include "interface/RefusalLine.h"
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
using ZEFR::RefusalLine;

namespace {

bool isReadableProtection(DWORD protection) noexcept {
    if (protection & (PAGE_GUARD | PAGE_NOACCESS)) return false;
    return (protection & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                          PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Copies the host's memory only when every page of it is committed and
// readable, and then through ReadProcessMemory on this very process, which
// fails instead of faulting when another thread frees the pages meanwhile.
// (Wine's ReadProcessMemory reads even pages without access, hence the query
// first.) The host's records are copied so before anything reads them.
bool readHostMemory(const void* address, void* copy, size_t size) noexcept {
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    if (!address || start + size < start) return false;
    for (uintptr_t at = start; at < start + size;) {
        MEMORY_BASIC_INFORMATION region = {};
        if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof(region)) == 0) return false;
        if (region.State != MEM_COMMIT || !isReadableProtection(region.Protect)) return false;
        at = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
    SIZE_T read = 0;
    return ReadProcessMemory(GetCurrentProcess(), address, copy, size, &read) && read == size;
}

// A checked copy of the exception pointers that the host hands in. The
// record's parameter count is clamped to its slots and only the parameters
// it counts are read; a null record or context stays null. The dump, the
// writer and the callbacks see only the copy.
class HostExceptionCopy {
public:
    // False when something that the pointers point to cannot be read.
    bool take(const EXCEPTION_POINTERS* host) noexcept {
        if (!host) return true;
        EXCEPTION_POINTERS given = {};
        if (!readHostMemory(host, &given, sizeof(given))) return false;
        if (given.ExceptionRecord) {
            constexpr size_t fixedPart = offsetof(EXCEPTION_RECORD, ExceptionInformation);
            if (!readHostMemory(given.ExceptionRecord, &record_, fixedPart)) return false;
            if (record_.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS)
                record_.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
            if (record_.NumberParameters != 0 &&
                !readHostMemory(given.ExceptionRecord->ExceptionInformation, record_.ExceptionInformation,
                                record_.NumberParameters * sizeof(record_.ExceptionInformation[0])))
                return false;
            pointers_.ExceptionRecord = &record_;
        }
        if (given.ContextRecord) {
            if (!readHostMemory(given.ContextRecord, &context_, sizeof(context_))) return false;
            pointers_.ContextRecord = &context_;
        }
        given_ = true;
        return true;
    }
    // Null when the host gave none.
    EXCEPTION_POINTERS* pointers() noexcept { return given_ ? &pointers_ : nullptr; }

private:
    EXCEPTION_RECORD record_ = {};
    CONTEXT context_ = {};
    EXCEPTION_POINTERS pointers_ = {};
    bool given_ = false;
};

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

const wchar_t GenerateDumpFile[] = L"zefr_generateDumpFile";

uint32_t resultOfOptions(uint32_t options, bool debugger) noexcept {
    if (!(options & ZEFR_OPTION_GENERATE_RETURNS_ONE)) return 0;
    return (options & ZEFR_OPTION_GENERATE_ZERO_UNDER_DEBUGGER) && debugger ? 0 : 1;
}

}  // namespace

extern "C" uint32_t WINAPI zefr_generateDumpFile(EXCEPTION_POINTERS* hostExceptionPointers,
                                                 const ZEFR_DUMP_REQUEST_INFORMATION* hostRequest, wchar_t* pathBuffer,
                                                 size_t pathBufferSize) {
    if (pathBuffer && pathBufferSize >= 1) pathBuffer[0] = L'\0';
    // No dump inside a dump: a host callback that asks for one gets none.
    if (ZEFR::HostCallbackScope::current()) return 0;
    // From here on only the copies are read. Records that cannot be read
    // give no dump and run no restore callback.
    HostExceptionCopy exceptionCopy;
    ZEFR_DUMP_REQUEST_INFORMATION requestCopy = {};
    bool readable = exceptionCopy.take(hostExceptionPointers) &&
                    (!hostRequest || readHostMemory(hostRequest, &requestCopy, sizeof(requestCopy)));
    EXCEPTION_POINTERS* exceptionPointers = exceptionCopy.pointers();
    const ZEFR_DUMP_REQUEST_INFORMATION* request = hostRequest ? &requestCopy : nullptr;
    InterfaceLock::Guard guard(InterfaceState::lock());
    try {
        if (!InterfaceState::activeHandler()) {
            RefusalLine(GenerateDumpFile, L"wrote no dump").rule(L"no handler is active; initialise first").write();
            return 0;
        }
        if (!readable) {
            RefusalLine(GenerateDumpFile, L"wrote no dump")
                .rule(L"the exception pointers, their records or the request record cannot be read")
                .hexArgument(L"exceptionPointers", reinterpret_cast<uintptr_t>(hostExceptionPointers))
                .hexArgument(L"request", reinterpret_cast<uintptr_t>(hostRequest))
                .write();
            return resultOfOptions(InterfaceState::activeHandler()->options, IsDebuggerPresent() != FALSE);
        }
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
                local = *request;
            else
                local.kind = hasExceptionRecord(exceptionPointers) ? ZEFR::DumpKindCrash : ZEFR::DumpKindOnDemand;
            // A time text that fills its field gets a terminator in the copy.
            local.time[sizeof(local.time) / sizeof(local.time[0]) - 1] = L'\0';
            if (local.time[0] == L'\0') stampRequestTime(local);
            String output = writeDumpForHost(*handler, exceptionPointers, local);
            if (pathBuffer && pathBufferSize >= 2)
                ZEFR::copyBoundedText(pathBuffer, pathBufferSize, output.text(), output.length());
            if (output.isEmpty())
                RefusalLine(GenerateDumpFile, L"wrote no dump")
                    .rule(L"the dump failed, or the host filter refused it")
                    .hexArgument(L"options", options)
                    .write();
        } else if (options & (ZEFR_OPTION_ON_DEMAND_DUMPS | ZEFR_OPTION_FULL_DUMPS)) {
            RefusalLine(GenerateDumpFile, L"wrote no dump")
                .rule(L"a debugger is attached and the options hold ZEFR_OPTION_NO_DUMP_UNDER_DEBUGGER (0x40)")
                .hexArgument(L"options", options)
                .write();
        } else {
            RefusalLine(GenerateDumpFile, L"wrote no dump")
                .rule(L"the options hold neither ZEFR_OPTION_ON_DEMAND_DUMPS (0x10) nor ZEFR_OPTION_FULL_DUMPS (0x20)")
                .hexArgument(L"options", options)
                .write();
        }
        return resultOfOptions(options, debugger);
    } catch (...) {
        return 0;
    }
}

extern "C" uint32_t WINAPI zefr_sendMessageToServer(uint32_t messageType, const void* payload) {
    if (ZEFR::HostCallbackScope::current()) return 0;
    InterfaceLock::Guard guard(InterfaceState::lock());
    static const wchar_t Name[] = L"zefr_sendMessageToServer";
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler) {
        RefusalLine(Name, L"sent nothing").rule(L"no handler is active").write();
        return 0;
    }
    if (handler->sendMessageToServer(messageType, payload) != 0) return 1;
    RefusalLine(Name, L"sent nothing")
        .rule(handler->hasServerClient() ? L"sending to the crash server failed"
                                         : L"the handler has no crash server (in-process mode)")
        .argument(L"messageType", messageType)
        .write();
    return 0;
}
