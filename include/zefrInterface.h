/*
 * zefrInterface.dll: crash protection for Windows x64 hosts.
 *
 * A host loads the DLL, calls one of the initialising exports with its dump
 * directory, and from then on every crash of the process leaves a minidump in
 * <dump directory>\<handler identifier>\<dump id>.dmp, written by the crash
 * server when one runs and by the library itself otherwise.
 *
 * Every text is NUL-terminated UTF-16. Records are little-endian with fixed
 * sizes; their layouts are checked at compile time below.
 */
#ifndef ZEFR_INTERFACE_H
#define ZEFR_INTERFACE_H

#include <windows.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define ZEFR_EXTERN_C extern "C"
#define ZEFR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZEFR_EXTERN_C extern
#define ZEFR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef ZEFR_INTERFACE_BUILD
#define ZEFR_API ZEFR_EXTERN_C
#else
#define ZEFR_API ZEFR_EXTERN_C __declspec(dllimport)
#endif

/* ---- Option flags (the options argument of the initialising exports) ---- */
#define ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER  0x00000001u
#define ZEFR_OPTION_INVALID_PARAMETER_HANDLER   0x00000002u
#define ZEFR_OPTION_PURECALL_HANDLER            0x00000004u
#define ZEFR_OPTION_ON_DEMAND_DUMPS             0x00000010u
#define ZEFR_OPTION_FULL_DUMPS                  0x00000020u
#define ZEFR_OPTION_NO_DUMP_UNDER_DEBUGGER      0x00000040u
#define ZEFR_OPTION_GENERATE_RETURNS_ONE        0x00000100u
#define ZEFR_OPTION_GENERATE_ZERO_UNDER_DEBUGGER 0x00000200u
#define ZEFR_OPTION_TERMINATE_AFTER_CRASH       0x00001000u
#define ZEFR_OPTION_NO_TERMINATE_UNDER_DEBUGGER 0x00002000u

/* Result codes are the system's HRESULT values: S_OK, S_FALSE, E_POINTER,
 * E_INVALIDARG, E_ACCESSDENIED, E_OUTOFMEMORY, E_NOINTERFACE, E_FAIL. */

/* Assertion information record types. */
#define ZEFR_ASSERTION_INVALID_PARAMETER 1u
#define ZEFR_ASSERTION_PURE_VIRTUAL_CALL 2u

/* User streams that the library adds to the dumps it writes itself. */
#define ZEFR_STREAM_THREAD_AND_EXCEPTION 0x47670001u
#define ZEFR_STREAM_ASSERTION_INFORMATION 0x47670002u
/* Validity flag of the thread ids stream: the dump was written by another
 * process (the crash server), so the writer thread id names no thread of the
 * dumped process. */
#define ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS 0x4u

/* ---- Records ---- */

/* Application information, full form (21568 bytes). The library interprets
 * no field; fields are named after their byte offset in this form. */
typedef struct ZEFR_APPLICATION_INFORMATION {
    uint8_t  block0[16];
    uint32_t value16;
    uint32_t zero20;
    uint64_t value24;
    wchar_t  text32[260];
    wchar_t  text552[1024];
    wchar_t  text2600[1024];
    wchar_t  text4648[1024];
    wchar_t  text6696[1024];
    wchar_t  text8744[1024];
    wchar_t  text10792[1024];
    uint64_t value12840;
    uint8_t  byte12848;
    uint8_t  zero12849;
    wchar_t  text12850[2048];
    wchar_t  text16946[1024];
    wchar_t  text18994[260];
    wchar_t  text19514[1024];
    uint8_t  zero21562[6];
} ZEFR_APPLICATION_INFORMATION;

/* Application information, short form (2120 bytes): the same fields in the
 * same order with narrower texts; each field keeps the name of the full-form
 * field that it widens into. */
typedef struct ZEFR_APPLICATION_INFORMATION_SHORT {
    uint8_t  block0[16];
    uint32_t value16;
    uint32_t zero20;
    uint64_t value24;
    wchar_t  text32[260];
    wchar_t  text552[32];
    wchar_t  text2600[32];
    wchar_t  text4648[32];
    wchar_t  text6696[32];
    wchar_t  text8744[32];
    wchar_t  text10792[32];
    uint64_t value12840;
    uint8_t  byte12848;
    uint8_t  zero12849;
    wchar_t  text12850[260];
    wchar_t  text16946[32];
    wchar_t  text18994[260];
    wchar_t  text19514[32];
    uint8_t  zero21562[6];
} ZEFR_APPLICATION_INFORMATION_SHORT;

#define ZEFR_APPLICATION_INFORMATION_SIZE       21568u
#define ZEFR_APPLICATION_INFORMATION_SHORT_SIZE 2120u

/* Dump request information (272 bytes). */
typedef struct ZEFR_DUMP_REQUEST_INFORMATION {
    uint32_t kind;
    uint32_t code;          /* the exception code when the library fills it in */
    uint64_t address;       /* the exception address when the library fills it in */
    uint8_t  carried[128];  /* passed on unchanged */
    wchar_t  time[64];      /* time of the request; filled in when empty */
} ZEFR_DUMP_REQUEST_INFORMATION;

/* Assertion information (776 bytes). */
typedef struct ZEFR_ASSERTION_INFORMATION {
    wchar_t  expression[128];
    wchar_t  function[128];
    wchar_t  file[128];
    uint32_t line;
    uint32_t type;          /* ZEFR_ASSERTION_* */
} ZEFR_ASSERTION_INFORMATION;

ZEFR_STATIC_ASSERT(sizeof(wchar_t) == 2, "texts are UTF-16");
ZEFR_STATIC_ASSERT(sizeof(ZEFR_APPLICATION_INFORMATION) == 21568, "full application information size");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, value16) == 16, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, value24) == 24, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, text32) == 32, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, text552) == 552, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, text2600) == 2600, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, text4648) == 4648, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, text6696) == 6696, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, text8744) == 8744, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, text10792) == 10792, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, value12840) == 12840, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, byte12848) == 12848, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, text12850) == 12850, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, text16946) == 16946, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, text18994) == 18994, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, text19514) == 19514, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION, zero21562) == 21562, "layout");

ZEFR_STATIC_ASSERT(sizeof(ZEFR_APPLICATION_INFORMATION_SHORT) == 2120, "short application information size");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, text32) == 32, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, text552) == 552, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, text2600) == 616, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, text4648) == 680, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, text6696) == 744, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, text8744) == 808, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, text10792) == 872, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, value12840) == 936, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, byte12848) == 944, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, text12850) == 946, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, text16946) == 1466, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, text18994) == 1530, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, text19514) == 2050, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_APPLICATION_INFORMATION_SHORT, zero21562) == 2114, "layout");

ZEFR_STATIC_ASSERT(sizeof(ZEFR_DUMP_REQUEST_INFORMATION) == 272, "dump request information size");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_DUMP_REQUEST_INFORMATION, code) == 4, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_DUMP_REQUEST_INFORMATION, address) == 8, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_DUMP_REQUEST_INFORMATION, carried) == 16, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_DUMP_REQUEST_INFORMATION, time) == 144, "layout");

ZEFR_STATIC_ASSERT(sizeof(ZEFR_ASSERTION_INFORMATION) == 776, "assertion information size");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_ASSERTION_INFORMATION, function) == 256, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_ASSERTION_INFORMATION, file) == 512, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_ASSERTION_INFORMATION, line) == 768, "layout");
ZEFR_STATIC_ASSERT(offsetof(ZEFR_ASSERTION_INFORMATION, type) == 772, "layout");

/* ---- Host callbacks ---- */

/* Asked before a dump; false means no dump. */
typedef bool (*ZEFR_HostFilter)(EXCEPTION_POINTERS* exceptionPointers);
/* Told after a crash dump attempt (dump id, exception pointers or null). */
typedef void (*ZEFR_HostCrashCallback)(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers);
typedef void (*ZEFR_HostCrashCallback2)(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers,
                                        const ZEFR_DUMP_REQUEST_INFORMATION* request);
/* A message from the crash server (kind 1) with its payload. */
typedef void (*ZEFR_HostMessageCallback)(uint32_t kind, const void* payload);
typedef void (*ZEFR_AdditionalMiniDumpCallback)(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers,
                                                const ZEFR_DUMP_REQUEST_INFORMATION* request);
/* Run before a crash dump is written, with the context given at registration. */
typedef void (*ZEFR_RestoreCallback)(void* context);

/* Identifies the handler that was active when callbacks were set. */
typedef void* ZEFR_CallbackToken;

/* Shapes of the library's process-wide entry points. */
typedef LONG (WINAPI* ZEFR_UnhandledExceptionFilter)(EXCEPTION_POINTERS* exceptionPointers);
typedef void (__cdecl* ZEFR_InvalidParameterHandler)(const wchar_t* expression, const wchar_t* function,
                                                      const wchar_t* file, unsigned int line, uintptr_t reserved);
typedef void (__cdecl* ZEFR_PurecallHandler)(void);

/* ---- Exports ---- */

ZEFR_API HRESULT WINAPI zefr_initializeApplication(const wchar_t* dumpDirectory, const void* applicationInformation,
                                                   size_t applicationInformationSize, uint32_t maximumDumpCount,
                                                   uint32_t options, bool requireServer);
ZEFR_API HRESULT WINAPI zefr_initializeApplication2(const wchar_t* dumpDirectory, const void* applicationInformation,
                                                    size_t applicationInformationSize, uint32_t maximumDumpCount,
                                                    uint32_t options, bool requireServer, uint32_t level);
ZEFR_API HRESULT WINAPI zefr_initializeIfNeeded(const wchar_t* dumpDirectory, uint32_t maximumDumpCount,
                                                uint32_t options);
ZEFR_API void WINAPI zefr_cleanup(void);

ZEFR_API uint32_t WINAPI zefr_getActiveHandlerOptions(void);
ZEFR_API uint32_t WINAPI zefr_getServerProcessID(void);
ZEFR_API ZEFR_UnhandledExceptionFilter WINAPI zefr_getUnhandledExceptionHandler(void);
ZEFR_API ZEFR_InvalidParameterHandler WINAPI zefr_getInvalidParameterHandler(void);
ZEFR_API ZEFR_PurecallHandler WINAPI zefr_getPurecallHandler(void);

ZEFR_API HRESULT WINAPI zefr_setApplicationCallbacks(ZEFR_HostFilter filter, ZEFR_HostCrashCallback crashCallback,
                                                     ZEFR_HostMessageCallback messageCallback,
                                                     ZEFR_CallbackToken* token);
ZEFR_API HRESULT WINAPI zefr_setApplicationCallbacks2(ZEFR_HostFilter filter, ZEFR_HostCrashCallback2 crashCallback2,
                                                      ZEFR_HostMessageCallback messageCallback,
                                                      ZEFR_CallbackToken* token);
ZEFR_API HRESULT WINAPI zefr_setAdditionalMiniDumpCallback(ZEFR_AdditionalMiniDumpCallback callback);
ZEFR_API HRESULT WINAPI zefr_clearApplicationCallbacks(ZEFR_CallbackToken token);
ZEFR_API HRESULT WINAPI zefr_registerApplicationRestoreCallback(ZEFR_RestoreCallback callback, void* context);
ZEFR_API HRESULT WINAPI zefr_unregisterApplicationRestoreCallback(ZEFR_RestoreCallback callback);

ZEFR_API uint32_t WINAPI zefr_generateDumpFile(EXCEPTION_POINTERS* exceptionPointers,
                                               const ZEFR_DUMP_REQUEST_INFORMATION* request,
                                               wchar_t* pathBuffer, size_t pathBufferSize);
ZEFR_API uint32_t WINAPI zefr_sendMessageToServer(uint32_t messageType, const void* payload);
ZEFR_API HRESULT WINAPI zefr_getProcessReportDetails(wchar_t* dumpDirectory, wchar_t* reportId, wchar_t* dumpId,
                                                     size_t bufferSize);

#endif /* ZEFR_INTERFACE_H */
