// The three entry points that the error-reporting host calls for a crashed
// process that registered this module. The context they get is the address
// of the process's context block, in the crashed process.
//
// The module claims a crash only when the process has a dump of it from the
// library: one that the module has just written, or one that the library
// wrote itself before the process fast-failed (an abort). Otherwise the
// system's own handling goes on as without the module.
#include <windows.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "fastfail/ContextBlockCheck.h"
#include "fastfail/FastFailDump.h"
#include "fastfail/RuntimeExceptionInformation.h"

namespace ZEFR::fastfail {

namespace {

// clang-format off
// The crashes that never reach a handler in the process: __fastfail and /GS
// (STATUS_STACK_BUFFER_OVERRUN, whose first parameter is the fast-fail code;
// control-flow-guard and shadow-stack violations come this way too, with
// codes 10 and 57), heap corruption, and RaiseFailFastException.
constexpr DWORD FastFailClassCodes[] = {
    0xC0000409,  // STATUS_STACK_BUFFER_OVERRUN
    0xC0000374,  // STATUS_HEAP_CORRUPTION
    0xC0000602,  // STATUS_FAIL_FAST_EXCEPTION
};
// clang-format on

const wchar_t EventName[] = L"zefrFastFail";
constexpr DWORD SignatureCount = 2;

bool isFastFailClass(DWORD code) {
    for (DWORD fastFailCode : FastFailClassCodes)
        if (code == fastFailCode) return true;
    return false;
}

// The fields up to dwSize; false when the record lacks the context.
bool copyInformation(const RuntimeExceptionInformation* information, RuntimeExceptionInformation& copy) {
    copy = RuntimeExceptionInformation();
    if (information == nullptr || information->dwSize < RuntimeExceptionInformationMinimumSize) return false;
    DWORD size = information->dwSize < sizeof(copy) ? information->dwSize : static_cast<DWORD>(sizeof(copy));
    std::memcpy(&copy, information, size);
    return true;
}

// Copies the text into a buffer of *size characters; a buffer too small
// hears the size it needs.
HRESULT giveText(const wchar_t* text, PWSTR buffer, PDWORD size) {
    if (size == nullptr) return E_INVALIDARG;
    DWORD needed = static_cast<DWORD>(std::wcslen(text)) + 1;
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text, needed * sizeof(wchar_t));
    *size = needed;
    return S_OK;
}

HRESULT eventCallback(PVOID contextAddress, const RuntimeExceptionInformation* information, BOOL* ownershipClaimed,
                      PWSTR eventName, PDWORD eventNameSize, PDWORD signatureCount) {
    if (ownershipClaimed == nullptr) return E_INVALIDARG;
    *ownershipClaimed = FALSE;
    RuntimeExceptionInformation copy;
    if (!copyInformation(information, copy)) return S_OK;
    if (!isFastFailClass(copy.exceptionRecord.ExceptionCode)) return S_OK;
    CheckedContext context;
    if (readContextBlock(copy.hProcess, contextAddress, context) != ContextProblem::None) return S_OK;

    // The event name first: a host that calls again with a larger buffer
    // must not meet a dump written by the first call.
    DWORD nameSize = eventNameSize ? *eventNameSize : 0;
    HRESULT named = giveText(EventName, eventName, &nameSize);
    if (eventNameSize) *eventNameSize = nameSize;
    if (FAILED(named)) return named;

    if (!context.crashDumped) {
        CrashedThread crashed = {};
        crashed.process = copy.hProcess;
        crashed.processId = GetProcessId(copy.hProcess);
        crashed.threadId = GetThreadId(copy.hThread);
        crashed.record = copy.exceptionRecord;
        crashed.context = copy.context;
        if (crashed.processId == 0 || crashed.threadId == 0) return S_OK;
        if (writeFastFailDump(context, crashed) != DumpOutcome::Written) return S_OK;
    }
    if (signatureCount) *signatureCount = SignatureCount;
    *ownershipClaimed = TRUE;
    return S_OK;
}

HRESULT signatureCallback(const RuntimeExceptionInformation* information, DWORD index, PWSTR name, PDWORD nameSize,
                          PWSTR value, PDWORD valueSize) {
    RuntimeExceptionInformation copy;
    if (!copyInformation(information, copy) || index >= SignatureCount) return E_INVALIDARG;
    wchar_t text[32];
    const wchar_t* parameter = nullptr;
    if (index == 0) {
        parameter = L"ExceptionCode";
        std::swprintf(text, 32, L"%08lx", static_cast<unsigned long>(copy.exceptionRecord.ExceptionCode));
    } else {
        parameter = L"ExceptionAddress";
        std::swprintf(
            text, 32, L"%016llx",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(copy.exceptionRecord.ExceptionAddress)));
    }
    HRESULT named = giveText(parameter, name, nameSize);
    HRESULT valued = giveText(text, value, valueSize);
    return FAILED(named) ? named : valued;
}

}  // namespace

}  // namespace ZEFR::fastfail

using ZEFR::RuntimeExceptionInformation;

// Nothing thrown leaves the module: a failure is a crash not claimed.
extern "C" HRESULT WINAPI OutOfProcessExceptionEventCallback(PVOID context,
                                                             const RuntimeExceptionInformation* information,
                                                             BOOL* ownershipClaimed, PWSTR eventName,
                                                             PDWORD eventNameSize, PDWORD signatureCount) {
    try {
        return ZEFR::fastfail::eventCallback(context, information, ownershipClaimed, eventName, eventNameSize,
                                             signatureCount);
    } catch (...) {
        if (ownershipClaimed) *ownershipClaimed = FALSE;
        return E_FAIL;
    }
}

extern "C" HRESULT WINAPI OutOfProcessExceptionEventSignatureCallback(PVOID,
                                                                      const RuntimeExceptionInformation* information,
                                                                      DWORD index, PWSTR name, PDWORD nameSize,
                                                                      PWSTR value, PDWORD valueSize) {
    try {
        return ZEFR::fastfail::signatureCallback(information, index, name, nameSize, value, valueSize);
    } catch (...) {
        return E_FAIL;
    }
}

// No debugger of the module's own: the system's choice stands.
extern "C" HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(PVOID, const RuntimeExceptionInformation*,
                                                                           PBOOL isCustomDebugger, PWSTR, PDWORD,
                                                                           PBOOL isDebuggerAutolaunch) {
    if (isCustomDebugger == nullptr) return E_INVALIDARG;
    *isCustomDebugger = FALSE;
    if (isDebuggerAutolaunch) *isDebuggerAutolaunch = FALSE;
    return S_OK;
}
