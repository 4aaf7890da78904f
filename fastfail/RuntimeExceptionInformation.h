// The error-reporting service's runtime-exception types, declared here:
// MinGW-w64's werapi.h does not compile as shipped, and its record stops
// before the fields that Windows 10 appends. A caller reads the record only
// up to its dwSize.
#pragma once

#include <windows.h>

#include <cstddef>

namespace ZEFR {

struct RuntimeExceptionInformation {
    DWORD dwSize;
    HANDLE hProcess;
    HANDLE hThread;
    EXCEPTION_RECORD exceptionRecord;
    CONTEXT context;
    PCWSTR pwszReportId;
    BOOL bIsFatal;  // Windows 10 and later
    DWORD dwReserved;
};

// What a record must hold for the module to use it: up to the context.
constexpr DWORD RuntimeExceptionInformationMinimumSize =
    static_cast<DWORD>(offsetof(RuntimeExceptionInformation, context) + sizeof(CONTEXT));
// The size up to the report id, as older systems give it.
constexpr DWORD RuntimeExceptionInformationShortSize =
    static_cast<DWORD>(offsetof(RuntimeExceptionInformation, pwszReportId) + sizeof(PCWSTR));

using OutOfProcessExceptionEventFunction = HRESULT(WINAPI*)(PVOID context,
                                                            const RuntimeExceptionInformation* information,
                                                            BOOL* ownershipClaimed, PWSTR eventName,
                                                            PDWORD eventNameSize, PDWORD signatureCount);
using OutOfProcessExceptionEventSignatureFunction = HRESULT(WINAPI*)(PVOID context,
                                                                     const RuntimeExceptionInformation* information,
                                                                     DWORD index, PWSTR name, PDWORD nameSize,
                                                                     PWSTR value, PDWORD valueSize);
using OutOfProcessExceptionEventDebuggerLaunchFunction =
    HRESULT(WINAPI*)(PVOID context, const RuntimeExceptionInformation* information, PBOOL isCustomDebugger,
                     PWSTR debuggerLaunch, PDWORD debuggerLaunchSize, PBOOL isDebuggerAutolaunch);

}  // namespace ZEFR
