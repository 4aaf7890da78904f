/*
 * zefrInterface.h: the API of zefrInterface.dll, crash protection for Windows
 * x64 hosts.
 *
 * A host calls one of the initialising exports with its dump directory; from
 * then on every crash of the process (an unhandled exception, an invalid
 * parameter passed to the C runtime, a pure virtual call, an abort) leaves a
 * minidump in
 *     <dump directory>\<handler identifier>\<dump id>.dmp
 * written by the crash server when one runs and registers the host, and by
 * the library itself on its handler thread otherwise. The host can also ask
 * for a dump of itself while it runs (zefr_generateDumpFile).
 *
 * Conventions
 *   - Every export uses C linkage and WINAPI; all are exported by name and by
 *     ordinal (1 to 18 in the alphabetical order of the names, then
 *     zefr_getAbortHandler 19, then the report context's exports 20 to 30 in
 *     the order of their section, "The reports' context", below).
 *   - Texts are NUL-terminated UTF-16. Records are little-endian with fixed
 *     sizes; their layouts are checked at compile time below.
 *   - Results are HRESULTs, except where a description says 0 or 1. Every
 *     condition behind each code:
 *       S_OK           done
 *       S_FALSE        nothing changed: an initialising export found a handler
 *                      active whose level is at most the requested one
 *                      (zefr_initializeIfNeeded: any handler); or an export
 *                      that needs a handler found none (the callback setters,
 *                      zefr_clearApplicationCallbacks, the restore-callback
 *                      exports, zefr_getProcessReportDetails); or a context
 *                      export found nothing to do (zefr_removeTag: no such
 *                      tag; zefr_addAttachment: named already;
 *                      zefr_removeAttachment: not named)
 *       E_POINTER      a required pointer is null: dumpDirectory or
 *                      applicationInformation of an initialising export;
 *                      dumpDirectory or reportId of zefr_getProcessReportDetails;
 *                      the key or value of zefr_setTag, the key of
 *                      zefr_removeTag, the message of zefr_addBreadcrumb, the
 *                      path of zefr_addAttachment or zefr_removeAttachment
 *       E_INVALIDARG   dumpDirectory lacks a backslash with a further one after
 *                      it (C:\dumps has one; C:/dumps/app has none, as '/' is
 *                      no separator here); applicationInformationSize is
 *                      neither 2120 nor 21568; level is above 1; a restore
 *                      callback is null; the token given to
 *                      zefr_clearApplicationCallbacks is not the active
 *                      handler's; bufferSize of zefr_getProcessReportDetails is 0;
 *                      a context export's argument breaks its rule (a tag key
 *                      empty or longer than 31 characters, a breadcrumb level
 *                      above ZEFR_BREADCRUMB_FATAL, an attachment path that is
 *                      not a file on a drive, flags or a consent state that
 *                      the export does not take)
 *       E_ACCESSDENIED dumpDirectory is relative (neither a drive letter, a
 *                      colon and a backslash, nor \\server\share); it does not
 *                      exist or cannot be read (the host creates it first); it
 *                      names a file; pruning it failed (the directory could
 *                      not be listed, or an entry not in use could not be
 *                      removed); or another file-system or system
 *                      call failed while the handler was made
 *       E_OUTOFMEMORY  memory ran out
 *       E_NOINTERFACE  requireServer is true and no crash server registered
 *                      the host
 *       E_FAIL         a callback setter found a slot taken; the restore
 *                      function given to zefr_registerApplicationRestoreCallback
 *                      is registered already, or the one given to
 *                      zefr_unregisterApplicationRestoreCallback is not;
 *                      zefr_setTag found all ZEFR_MAXIMUM_TAGS places taken by
 *                      other keys, or zefr_addAttachment all
 *                      ZEFR_MAXIMUM_ATTACHMENTS places; or an unforeseen
 *                      failure inside an export
 *       ZEFR_E_INSIDE_CALLBACK (0x800700AA) the call would change the handler
 *                      in use and came from inside a host callback (see
 *                      "Host callbacks" below)
 *       ZEFR_E_CONTEXT_BUSY (0x800705B4) a context export waited
 *                      ZEFR_CONTEXT_WRITE_WAIT_MILLISECONDS for another
 *                      thread's write to the context to end (that thread is
 *                      held, suspended or gone); nothing changed
 *     A refused call changes nothing, except that a failed pruning leaves
 *     removed what it removed before the failure.
 *   - Why a call was refused: each refusal by the initialising exports, the
 *     callback and restore-callback exports, the context exports and
 *     zefr_getProcessReportDetails,
 *     each zefr_generateDumpFile call
 *     that writes no dump and each zefr_sendMessageToServer call that sends
 *     nothing (returns 0) writes one line to the debugger output
 *     (OutputDebugStringW: a debugger, DebugView, or under Wine the
 *     WINEDEBUG=warn+seh channel) naming the export, the result, the rule
 *     and the argument, for instance
 *       zefrInterface: zefr_initializeApplication2 returned E_INVALIDARG
 *       (0x80070057): the dump directory needs a backslash and a further one
 *       after it, as in C:\dumps\app; '/' is not taken as a separator:
 *       dumpDirectory = "C:/dumps/app"
 *     (one line). Refusals with ZEFR_E_INSIDE_CALLBACK write none: a callback
 *     may run at crash time, where the library writes nothing of the kind.
 *   - Language: C99 or later (the prototypes use bool from <stdbool.h>), or
 *     C++98 or later. The build compiles this header as C99, C11 and C17 and
 *     as C++98, C++11, C++14, C++17 and C++20, with GCC and clang and
 *     -Wall -Wextra -pedantic -Werror. A C89 compiler that offers
 *     <stdbool.h> as an extension compiles it (clang's -pedantic then warns
 *     that _Bool is a C99 extension).
 *     zefrInterface.hpp, the C++ layer over this header, needs C++17.
 *   - Thread safety: every export may be called from any thread. All except
 *     zefr_getServerProcessID, the zefr_get...Handler getters and the context
 *     exports (20 to 30) run under one process-wide interface lock, so they
 *     are serialised; the lock is re-entrant on its own thread. Crash
 *     handling never takes it. The context exports take no lock a dump waits
 *     for (see "The reports' context").
 *
 * A host that loads the DLL at run time finds each export with GetProcAddress
 * and casts it to the PFN_zefr_... type declared below.
 */
#ifndef ZEFR_INTERFACE_H
#define ZEFR_INTERFACE_H

#include <windows.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* The version of this header and of the DLL built with it. */
#define ZEFR_VERSION_MAJOR  1
#define ZEFR_VERSION_MINOR  0
#define ZEFR_VERSION_PATCH  0
#define ZEFR_VERSION_STRING "1.0.0"
/* One number that grows with every release: 0x010000 for 1.0.0. */
#define ZEFR_VERSION ((ZEFR_VERSION_MAJOR << 16) | (ZEFR_VERSION_MINOR << 8) | ZEFR_VERSION_PATCH)

#ifdef __cplusplus
#define ZEFR_EXTERN_C extern "C"
#else
#define ZEFR_EXTERN_C extern
#endif

/* ZEFR_STATIC_ASSERT(condition, identifier): a compile-time check. Before C11
 * and C++11 it is a typedef of an array whose size turns negative when the
 * check fails, which strict C89, C99 and C++98 compilers accept without a
 * warning. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define ZEFR_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZEFR_STATIC_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define ZEFR_STATIC_ASSERT(cond, name) typedef char zefr_static_assert_##name[(cond) ? 1 : -1]
#endif
#define ZEFR_CHECK_SIZE(type, size) ZEFR_STATIC_ASSERT(sizeof(type) == (size), type##_size)
#define ZEFR_CHECK_OFFSET(type, field, offset) \
    ZEFR_STATIC_ASSERT(offsetof(type, field) == (offset), type##_##field##_offset)

#ifdef ZEFR_INTERFACE_BUILD
#define ZEFR_API ZEFR_EXTERN_C
#else
#define ZEFR_API ZEFR_EXTERN_C __declspec(dllimport)
#endif

/* ---- Option flags: the options argument of the initialising exports ----
 *
 * | bit    | name                                    | effect                                          |
 * |--------|-----------------------------------------|-------------------------------------------------|
 * | 0x0001 | ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER  | install the unhandled-exception filter          |
 * | 0x0002 | ZEFR_OPTION_INVALID_PARAMETER_HANDLER   | install the C runtime's invalid-parameter       |
 * |        |                                         | handler                                         |
 * | 0x0004 | ZEFR_OPTION_PURECALL_HANDLER            | install the pure-virtual-call handler           |
 * | 0x0010 | ZEFR_OPTION_ON_DEMAND_DUMPS             | zefr_generateDumpFile writes dumps (without it  |
 * |        |                                         | or 0x20 it writes none)                         |
 * | 0x0020 | ZEFR_OPTION_FULL_DUMPS                  | every dump is a full-memory dump (MINIDUMP_TYPE |
 * |        |                                         | 7) instead of a normal one (0); also turns on   |
 * |        |                                         | on-demand dumps. Set for every handler when the |
 * |        |                                         | machine's GenerateFullDumps value is "1"        |
 * | 0x0040 | ZEFR_OPTION_NO_DUMP_UNDER_DEBUGGER      | zefr_generateDumpFile writes no dump while a    |
 * |        |                                         | debugger is attached                            |
 * | 0x0100 | ZEFR_OPTION_GENERATE_RETURNS_ONE        | zefr_generateDumpFile returns 1 (else 0)        |
 * | 0x0200 | ZEFR_OPTION_GENERATE_ZERO_UNDER_DEBUGGER| with 0x100: it returns 0 under a debugger       |
 * | 0x1000 | ZEFR_OPTION_TERMINATE_AFTER_CRASH       | after a crash dump attempt the process ends at  |
 * |        |                                         | once, with the exception code as exit code      |
 * | 0x2000 | ZEFR_OPTION_NO_TERMINATE_UNDER_DEBUGGER | with 0x1000: not while a debugger is attached   |
 * | 0x4000 | ZEFR_OPTION_OUTLIVE_SERVER              | in server mode: when the crash server ends, the |
 * |        |                                         | handler writes its dumps in-process, and it     |
 * |        |                                         | registers again once a server is back           |
 * | 0x8000 | ZEFR_OPTION_HOST_HANDLES_STACK_OVERFLOW | the host catches its own stack overflows (a     |
 * |        |                                         | vectored handler of its own, __try, or          |
 * |        |                                         | _resetstkoflw): the library leaves them to the  |
 * |        |                                         | host, and one the host does not handle reaches  |
 * |        |                                         | the filter (0x1) as any unhandled exception     |
 *
 * Stack overflows: with 0x1 and without 0x8000 the library takes a stack
 * overflow (0xC00000FD) first, in a vectored exception handler that it puts
 * at the head of the process's list when it loads, before the system
 * searches the thread's frames for handlers (that search can use up what
 * stack the overflow left). It runs the restore callbacks, has a thread of
 * its own write the dump (in-process mode: the handler thread) or ask the
 * crash server for it on the crashing thread's behalf (beside a server: a
 * thread that the handler starts when the server registers it), and ends
 * the process with exit code 0xC00000FD, whatever 0x1000 says. A host's own
 * vectored handlers, __try blocks and filter do not see the overflow then.
 * In in-process mode, when the host's filter callback refuses the dump, or
 * writing it fails, the overflow goes on to them as before; beside a server
 * the process ends with 0xC00000FD in every case (the dump written, refused,
 * failed, or the server silent past the client's bounds). Every other
 * exception leaves that handler at once.
 *
 * Full dumps for the whole machine: the text value (REG_SZ) GenerateFullDumps
 * = "1" under the key
 *     HKEY_LOCAL_MACHINE\Software\Velmor\Common\Services\VelmorErrorReporting
 * of the 32-bit registry view (KEY_WOW64_32KEY; on 64-bit Windows that is
 * HKLM\Software\WOW6432Node\Velmor\Common\Services\VelmorErrorReporting)
 * adds 0x20 to every handler created while it is set, in every process of the
 * machine, whatever the host asked for; zefr_getActiveHandlerOptions then
 * reports 0x20. It is read at every initialisation. Any other text, a longer
 * one, or a number (REG_DWORD 1) leaves it off.
 *
 * Other bits are kept and reported by zefr_getActiveHandlerOptions; nothing
 * tests them. "A debugger is attached" means IsDebuggerPresent() says so.
 * Without 0x1000 a crash that was dumped ends as the system ends an unhandled
 * exception; a crash that was not dumped goes on to the filter or handler that
 * was installed before the library's. */
#define ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER   0x00000001u
#define ZEFR_OPTION_INVALID_PARAMETER_HANDLER    0x00000002u
#define ZEFR_OPTION_PURECALL_HANDLER             0x00000004u
#define ZEFR_OPTION_ON_DEMAND_DUMPS              0x00000010u
#define ZEFR_OPTION_FULL_DUMPS                   0x00000020u
#define ZEFR_OPTION_NO_DUMP_UNDER_DEBUGGER       0x00000040u
#define ZEFR_OPTION_GENERATE_RETURNS_ONE         0x00000100u
#define ZEFR_OPTION_GENERATE_ZERO_UNDER_DEBUGGER 0x00000200u
#define ZEFR_OPTION_TERMINATE_AFTER_CRASH        0x00001000u
#define ZEFR_OPTION_NO_TERMINATE_UNDER_DEBUGGER  0x00002000u
#define ZEFR_OPTION_OUTLIVE_SERVER               0x00004000u
#define ZEFR_OPTION_HOST_HANDLES_STACK_OVERFLOW  0x00008000u

/* ---- Dump kinds: the kind field of ZEFR_DUMP_REQUEST_INFORMATION ----
 *
 * | kind            | restore callbacks first | without exception pointers the dump is written |
 * |-----------------|-------------------------|------------------------------------------------|
 * | 0 ON_DEMAND     | no                      | on the calling thread, with a placeholder      |
 * | (1, 5 and up)   |                         | assertion stream whose type is the code field  |
 * | 2 WITH_RESTORE  | yes                     | the same                                       |
 * | 3 CRASH         | yes                     | like a crash dump: by the handler thread in    |
 * | 4 ASSERTION     | yes                     | in-process mode, without assertion stream      |
 *
 * Without exception pointers the dump carries a made-up exception whose code
 * is the kind and whose one parameter is the code field. Without a record the
 * library uses kind 3 when exception pointers with an exception record are
 * given, kind 0 otherwise. Every kind value is accepted. */
#define ZEFR_DUMP_KIND_ON_DEMAND    0u
#define ZEFR_DUMP_KIND_WITH_RESTORE 2u
#define ZEFR_DUMP_KIND_CRASH        3u
#define ZEFR_DUMP_KIND_ASSERTION    4u

/* Assertion information record types: the type field of the assertion stream
 * of a dump for an invalid parameter or a pure virtual call. Those dumps carry
 * a made-up exception with code 0xC0000025 (noncontinuable exception). After
 * such a dump the process ends through the C runtime's exit with exit code
 * 0xC0000025, not 0: a crash is not a success. That exit runs the host's
 * atexit handlers and the destructors of its static objects, after the
 * crash; a host whose exit-time code must not run after a crash checks for
 * it there (its crash callback has run first). */
#define ZEFR_ASSERTION_INVALID_PARAMETER 1u
#define ZEFR_ASSERTION_PURE_VIRTUAL_CALL 2u

/* The library writes its own dumps with MiniDumpWriteDump from dbghelp.dll:
 * a dbghelp.dll the host has loaded already, else the one beside the host's
 * executable (a host may ship a newer one there), else the system's; never
 * one from the current directory or PATH. rpcrt4.dll (for UuidCreate) comes
 * from the system folder only. */

/* User streams that the library adds to the dumps it writes itself:
 * 0x47670001 holds three 32-bit values (validity flags, the id of the thread
 * that called the minidump writer, the id of the thread that asked for the
 * dump); 0x47670002 holds a ZEFR_ASSERTION_INFORMATION when the dump has one. */
#define ZEFR_STREAM_THREAD_AND_EXCEPTION  0x47670001u
#define ZEFR_STREAM_ASSERTION_INFORMATION 0x47670002u
/* Validity flags of the thread ids stream, one bit each. The library's own
 * writer sets 0x1 | 0x2 (3); the crash server sets 0x4, and 0x2 when a thread
 * of the dumped process asked for the dump. */
/* 0x1: the writer thread id names the thread that called the minidump writer. */
#define ZEFR_THREAD_IDS_WRITER_THREAD_VALID 0x1u
/* 0x2: the requesting thread id is set; 0 there means the writer thread asked itself. */
#define ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID 0x2u
/* 0x4: the crash server wrote the dump; the writer thread id is no thread of the dumped process. */
#define ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS 0x4u
/* 0x8: taken from outside: the crash server dumped the process at its own
 * operator's request, without the process asking; no thread of it asked. */
#define ZEFR_THREAD_IDS_TAKEN_FROM_OUTSIDE 0x8u

/* ---- Numbers allocated for what the library is growing ----
 *
 * Taken now, so that a dump, a registration or a host built against one
 * release never meets another meaning of the same number in a later one.
 * Each is described in full where it is built. Built: exports 20 to 30,
 * streams 0x47670003 to 0x47670006 and the type-9 message for the context
 * ("Report streams" and "The reports' context" below). Until the rest is
 * built a dump carries no stream 0x47670007, no thread-ids flag from 0x10
 * on is set, and the option bit changes nothing.
 *
 * Exports, by ordinal (zefrInterface.def; 1 to 19 are taken):
 *   20-30  the reports' context: tags, environment, release, user id,
 *          breadcrumbs, attachments, what may be sent, consent
 *   31     zefr_sendWaitingDumpsAtStart: the upload of waiting dumps at the
 *          next start (below)
 *   32-39  the hang watch: watching a thread, its beat, pausing and ending a
 *          watch, and the host's hang callback
 *
 * User streams of a dump (0x47670001 and 0x47670002 are taken, above):
 *   0x47670003  the application information record the host gave
 *   0x47670004  the context: tags, environment, release, user id, consent
 *   0x47670005  the breadcrumbs, oldest first
 *   0x47670006  the attachments copied beside the dump
 *   0x47670007  a hang: the hung thread and how long it had not beaten
 *
 * Thread-ids flags from 0x10 on:
 *   0x10  the dump was taken for a hang, from outside the hung thread
 *
 * Option bits: 0x8000 (ZEFR_OPTION_HOST_HANDLES_STACK_OVERFLOW, above).
 * 0x8 stays without a meaning.
 *
 * The crash server learns where a client keeps its context and its watch
 * through one message after the registration (type 9, from protocol level 8;
 * common/PipeProtocol.h in the source tree). A server of an older level is
 * not sent it: the dumps it writes carry none of the context streams. A
 * client of an older build never sends it: the server then writes no context
 * streams (0x47670004 to 0x47670006) and watches no thread of that client;
 * the record stream 0x47670003 it writes for every client that sent its
 * full record (type 8, from level 6). */
#define ZEFR_STREAM_APPLICATION_INFORMATION 0x47670003u
#define ZEFR_STREAM_CONTEXT                 0x47670004u
#define ZEFR_STREAM_BREADCRUMBS             0x47670005u
#define ZEFR_STREAM_ATTACHMENTS             0x47670006u
#define ZEFR_STREAM_HANG                    0x47670007u
#define ZEFR_THREAD_IDS_HANG                0x10u

/* ---- Records ---- */

/* Application information, full form (21568 bytes): the host's description of
 * itself for the crash server. The library itself interprets no field: it
 * hands the record to the crash server at registration. The fields are named
 * after their byte offset (callers rely on those names); the comments say
 * what each carries as the project's crash server uses it: its uploader sends
 * every non-empty text to the ingestion service as the form part named here
 * (docs/upload.md), and sends none of the numeric fields. */
typedef struct ZEFR_APPLICATION_INFORMATION {
    uint8_t block0[16];      /* passed on, not uploaded */
    uint32_t value16;        /* passed on, not uploaded */
    uint32_t zero20;         /* zero */
    uint64_t value24;        /* passed on, not uploaded */
    wchar_t text32[260];     /* the product name: part "product" */
    wchar_t text552[1024];   /* the product version: part "version"; Sentry's
                                  release is "<product>@<version>" */
    wchar_t text2600[1024];  /* part "app_text2600" */
    wchar_t text4648[1024];  /* part "app_text4648" */
    wchar_t text6696[1024];  /* part "app_text6696" */
    wchar_t text8744[1024];  /* part "app_text8744" */
    wchar_t text10792[1024]; /* part "app_text10792" */
    uint64_t value12840;     /* passed on, not uploaded */
    uint8_t byte12848;       /* passed on, not uploaded */
    uint8_t zero12849;       /* zero */
    wchar_t text12850[2048]; /* part "app_text12850" */
    wchar_t text16946[1024]; /* part "app_text16946" */
    wchar_t text18994[260];  /* part "app_text18994" */
    wchar_t text19514[1024]; /* part "app_text19514" */
    uint8_t zero21562[6];    /* zero */
} ZEFR_APPLICATION_INFORMATION;

/* Application information, short form (2120 bytes): the same fields in the
 * same order with narrower texts; each field keeps the name of the full-form
 * field that it widens into, and carries the same (text32 the product name,
 * up to 259 characters; text552 the version, up to 31, where the full form
 * takes 1023; a longer release is set with zefr_setRelease). */
typedef struct ZEFR_APPLICATION_INFORMATION_SHORT {
    uint8_t block0[16];
    uint32_t value16;
    uint32_t zero20;
    uint64_t value24;
    wchar_t text32[260];
    wchar_t text552[32];
    wchar_t text2600[32];
    wchar_t text4648[32];
    wchar_t text6696[32];
    wchar_t text8744[32];
    wchar_t text10792[32];
    uint64_t value12840;
    uint8_t byte12848;
    uint8_t zero12849;
    wchar_t text12850[260];
    wchar_t text16946[32];
    wchar_t text18994[260];
    wchar_t text19514[32];
    uint8_t zero21562[6];
} ZEFR_APPLICATION_INFORMATION_SHORT;

#define ZEFR_APPLICATION_INFORMATION_SIZE       21568u
#define ZEFR_APPLICATION_INFORMATION_SHORT_SIZE 2120u

/* Dump request information (272 bytes): what the host asks for with
 * zefr_generateDumpFile, and what the crash callbacks receive back. */
typedef struct ZEFR_DUMP_REQUEST_INFORMATION {
    uint32_t kind;        /* ZEFR_DUMP_KIND_* */
    uint32_t code;        /* the exception code when the library fills it in */
    uint64_t address;     /* the exception address when the library fills it in */
    uint8_t carried[128]; /* passed on unchanged */
    wchar_t time[64];     /* time of the request, "2024-03-05 14:07:09.250" in local
                               time; the library fills it in when it is empty */
} ZEFR_DUMP_REQUEST_INFORMATION;

/* Assertion information (776 bytes). */
typedef struct ZEFR_ASSERTION_INFORMATION {
    wchar_t expression[128];
    wchar_t function[128];
    wchar_t file[128];
    uint32_t line;
    uint32_t type; /* ZEFR_ASSERTION_* */
} ZEFR_ASSERTION_INFORMATION;
/* clang-format on */

ZEFR_STATIC_ASSERT(sizeof(wchar_t) == 2, texts_are_utf16);
ZEFR_CHECK_SIZE(ZEFR_APPLICATION_INFORMATION, 21568);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, value16, 16);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, value24, 24);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, text32, 32);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, text552, 552);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, text2600, 2600);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, text4648, 4648);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, text6696, 6696);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, text8744, 8744);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, text10792, 10792);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, value12840, 12840);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, byte12848, 12848);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, text12850, 12850);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, text16946, 16946);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, text18994, 18994);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, text19514, 19514);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION, zero21562, 21562);

ZEFR_CHECK_SIZE(ZEFR_APPLICATION_INFORMATION_SHORT, 2120);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, text32, 32);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, text552, 552);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, text2600, 616);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, text4648, 680);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, text6696, 744);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, text8744, 808);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, text10792, 872);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, value12840, 936);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, byte12848, 944);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, text12850, 946);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, text16946, 1466);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, text18994, 1530);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, text19514, 2050);
ZEFR_CHECK_OFFSET(ZEFR_APPLICATION_INFORMATION_SHORT, zero21562, 2114);

ZEFR_CHECK_SIZE(ZEFR_DUMP_REQUEST_INFORMATION, 272);
ZEFR_CHECK_OFFSET(ZEFR_DUMP_REQUEST_INFORMATION, code, 4);
ZEFR_CHECK_OFFSET(ZEFR_DUMP_REQUEST_INFORMATION, address, 8);
ZEFR_CHECK_OFFSET(ZEFR_DUMP_REQUEST_INFORMATION, carried, 16);
ZEFR_CHECK_OFFSET(ZEFR_DUMP_REQUEST_INFORMATION, time, 144);

ZEFR_CHECK_SIZE(ZEFR_ASSERTION_INFORMATION, 776);
ZEFR_CHECK_OFFSET(ZEFR_ASSERTION_INFORMATION, function, 256);
ZEFR_CHECK_OFFSET(ZEFR_ASSERTION_INFORMATION, file, 512);
ZEFR_CHECK_OFFSET(ZEFR_ASSERTION_INFORMATION, line, 768);
ZEFR_CHECK_OFFSET(ZEFR_ASSERTION_INFORMATION, type, 772);

/* ---- Report streams: the layouts of the user streams 0x47670003 to 0x47670006 ----
 *
 * Every dump, in-process or written by the crash server, is to carry what a
 * team needs to triage it: the application information record and the
 * context the host set at run time. These are the streams' layouts in the
 * file; every number is little-endian and every text UTF-16, NUL-terminated
 * inside its field (a full field has its last character NUL). A record
 * starts with its size and its version, so that a reader takes the fields it
 * knows from a later version and skips the rest.
 *
 * 0x47670003 ZEFR_STREAM_APPLICATION_INFORMATION: a ZEFR_APPLICATION_INFORMATION
 *   (21568 bytes) as the host gave it (a short record widened), without size
 *   or version of its own.
 * 0x47670004 ZEFR_STREAM_CONTEXT: a ZEFR_CONTEXT_STREAM.
 * 0x47670005 ZEFR_STREAM_BREADCRUMBS: a ZEFR_BREADCRUMBS_STREAM header, then
 *   `count` ZEFR_BREADCRUMB entries, oldest first.
 * 0x47670006 ZEFR_STREAM_ATTACHMENTS: a ZEFR_ATTACHMENTS_STREAM header, then
 *   `count` ZEFR_ATTACHMENT entries.
 *
 * Which dumps carry them: every dump the library writes itself, and every
 * dump a crash server of protocol level 8 or more writes for a host of this
 * version. 0x47670003 is there when the host gave an application information
 * record (zefr_initializeIfNeeded gives none); 0x47670004 to 0x47670006 are
 * there whenever the context could be read (always in the library's own
 * dumps), with counts of 0 when nothing is set. With the crash server
 * the record is the one the library sent at registration, and the context is
 * read out of the process at dump time. An older server writes none of
 * them; a dump it wrote says only what its thread ids stream says.
 *
 * The bounds below are the library's: a host's text that is longer is cut at
 * the field's end (a tag key is refused instead: a cut key would be another
 * key), a tag beyond the last place is refused, and the oldest breadcrumb
 * makes room for the newest. The user id is in 0x47670004 only when the host
 * allowed it to be sent (ZEFR_CONTEXT_SEND_USER_ID), and 0x47670005 holds
 * breadcrumbs only when it allowed those (ZEFR_CONTEXT_SEND_BREADCRUMBS; the
 * stream is there with a count of 0 otherwise): what may not leave the
 * machine is not written into a file that is sent.
 *
 * Attachments: at each dump the library (or the crash server, with the
 * host's own rights) copies every named file into a folder named after the
 * dump id beside the dump, under the name "<n>-<file name>" (n from 1, in
 * the order of the stream):
 *     <dump directory>\<handler identifier>\<dump id>\1-app.log
 * for the first attachment, C:\logs\app.log, of the dump
 *     <dump directory>\<handler identifier>\<dump id>.dmp. A file is
 * cut after ZEFR_ATTACHMENT_MAXIMUM_BYTES, and once
 * ZEFR_ATTACHMENTS_MAXIMUM_TOTAL_BYTES have been copied for one dump the rest
 * is cut or not copied (ZEFR_ATTACHMENT_CUT_SHORT, with what was copied). The copies
 * are made after the dump file is whole and has its name, so a copy that
 * fails or hangs never costs the dump; the dump is then brought up to date
 * with each copy's outcome. An entry that still says ZEFR_ATTACHMENT_PENDING
 * belongs to a copy that did not end (the process or the writer ended
 * first). Where they are made: in this process by the thread that wrote
 * the dump (the library's handler thread for a crash, the calling thread
 * for an on-demand dump written there), right after the dump and before the
 * crash callbacks, so the crashing thread's wait includes them; with the
 * crash server by its writer, with the host's own token (a file the host
 * may not read is not copied), while the host waits for its dump. The
 * source is opened for reading, shared with writers; a source that is no
 * file on a disk (a device, a pipe, a folder) is not copied. */
#define ZEFR_CONTEXT_STREAM_VERSION         1u
#define ZEFR_MAXIMUM_TAGS                   32u
#define ZEFR_TAG_KEY_CHARACTERS             32u /* with the NUL: 31 characters */
#define ZEFR_TAG_VALUE_CHARACTERS           200u
#define ZEFR_ENVIRONMENT_CHARACTERS         64u
#define ZEFR_RELEASE_CHARACTERS             200u
#define ZEFR_USER_ID_CHARACTERS             128u
#define ZEFR_MAXIMUM_BREADCRUMBS            64u
#define ZEFR_BREADCRUMB_CATEGORY_CHARACTERS 32u
#define ZEFR_BREADCRUMB_MESSAGE_CHARACTERS  256u
#define ZEFR_MAXIMUM_ATTACHMENTS            8u
#define ZEFR_ATTACHMENT_PATH_CHARACTERS     260u /* with the NUL: 259 characters */
/* Bytes copied of one attachment, and of all of one dump's attachments. */
#define ZEFR_ATTACHMENT_MAXIMUM_BYTES        (8u * 1024u * 1024u)
#define ZEFR_ATTACHMENTS_MAXIMUM_TOTAL_BYTES (16u * 1024u * 1024u)
/* How long the copies of one dump may take: the copy that passes it is cut
 * short, and those after it fail, each with the error ERROR_TIMEOUT. */
#define ZEFR_ATTACHMENTS_COPY_MILLISECONDS 10000u

/* Flags of ZEFR_CONTEXT_STREAM: what the host allows to leave the machine,
 * and the user's consent as it stood when the dump was written. */
#define ZEFR_CONTEXT_SEND_USER_ID     0x1u  /* the user id may be sent */
#define ZEFR_CONTEXT_SEND_BREADCRUMBS 0x2u  /* the breadcrumbs may be sent */
#define ZEFR_CONTEXT_CONSENT_REQUIRED 0x10u /* nothing is sent without consent */
#define ZEFR_CONTEXT_CONSENT_GIVEN    0x20u
#define ZEFR_CONTEXT_CONSENT_REFUSED  0x40u

/* Levels of a breadcrumb. */
#define ZEFR_BREADCRUMB_DEBUG   0u
#define ZEFR_BREADCRUMB_INFO    1u
#define ZEFR_BREADCRUMB_WARNING 2u
#define ZEFR_BREADCRUMB_ERROR   3u
#define ZEFR_BREADCRUMB_FATAL   4u

/* Outcomes of an attachment's copy. */
#define ZEFR_ATTACHMENT_COPIED    0u /* whole */
#define ZEFR_ATTACHMENT_CUT_SHORT 1u /* its first `size` bytes: it passed a bound */
#define ZEFR_ATTACHMENT_FAILED    2u /* not copied; `error` says why */
#define ZEFR_ATTACHMENT_PENDING   3u /* the copy had not ended when the dump was last written to */

/* clang-format off */
typedef struct ZEFR_TAG {
    wchar_t key[ZEFR_TAG_KEY_CHARACTERS];
    wchar_t value[ZEFR_TAG_VALUE_CHARACTERS];
} ZEFR_TAG;

typedef struct ZEFR_CONTEXT_STREAM {
    uint32_t size;     /* of this record */
    uint32_t version;  /* ZEFR_CONTEXT_STREAM_VERSION */
    uint32_t flags;    /* ZEFR_CONTEXT_* */
    uint32_t tagCount; /* the tags in use, from the first */
    wchar_t environment[ZEFR_ENVIRONMENT_CHARACTERS];
    wchar_t release[ZEFR_RELEASE_CHARACTERS];
    wchar_t userId[ZEFR_USER_ID_CHARACTERS];
    ZEFR_TAG tags[ZEFR_MAXIMUM_TAGS];
} ZEFR_CONTEXT_STREAM;

typedef struct ZEFR_BREADCRUMB {
    uint64_t time;  /* when it was added: a FILETIME, UTC */
    uint32_t level; /* ZEFR_BREADCRUMB_* */
    uint32_t reserved;
    wchar_t category[ZEFR_BREADCRUMB_CATEGORY_CHARACTERS];
    wchar_t message[ZEFR_BREADCRUMB_MESSAGE_CHARACTERS];
} ZEFR_BREADCRUMB;

typedef struct ZEFR_BREADCRUMBS_STREAM {
    uint32_t size;    /* of this header */
    uint32_t version; /* ZEFR_CONTEXT_STREAM_VERSION */
    uint32_t count;   /* entries that follow the header */
    uint32_t entrySize;
} ZEFR_BREADCRUMBS_STREAM;

typedef struct ZEFR_ATTACHMENT {
    uint64_t size;    /* bytes copied */
    uint32_t outcome; /* ZEFR_ATTACHMENT_* */
    uint32_t error;   /* the Win32 error of a failed copy, else 0 */
    wchar_t name[260];   /* the copy's name in the folder <dump id> beside the dump */
    wchar_t source[260]; /* the path the host named */
} ZEFR_ATTACHMENT;

typedef struct ZEFR_ATTACHMENTS_STREAM {
    uint32_t size;    /* of this header */
    uint32_t version; /* ZEFR_CONTEXT_STREAM_VERSION */
    uint32_t count;   /* entries that follow the header */
    uint32_t entrySize;
} ZEFR_ATTACHMENTS_STREAM;
/* clang-format on */

ZEFR_CHECK_SIZE(ZEFR_TAG, 464);
ZEFR_CHECK_SIZE(ZEFR_CONTEXT_STREAM, 16 + 2 * (64 + 200 + 128) + 32 * 464);
ZEFR_CHECK_OFFSET(ZEFR_CONTEXT_STREAM, environment, 16);
ZEFR_CHECK_OFFSET(ZEFR_CONTEXT_STREAM, tags, 800);
ZEFR_CHECK_SIZE(ZEFR_BREADCRUMB, 592);
ZEFR_CHECK_OFFSET(ZEFR_BREADCRUMB, category, 16);
ZEFR_CHECK_SIZE(ZEFR_BREADCRUMBS_STREAM, 16);
ZEFR_CHECK_SIZE(ZEFR_ATTACHMENT, 1056);
ZEFR_CHECK_SIZE(ZEFR_ATTACHMENTS_STREAM, 16);

/* ---- Host callbacks ----
 *
 * Where they run, and what they may do:
 *
 * | callback                     | thread                                      | held meanwhile        |
 * |------------------------------|---------------------------------------------|-----------------------|
 * | restore callbacks            | crash: the crashing thread, before the dump; | crash: the handler    |
 * |                              | zefr_generateDumpFile: the calling thread   | stack lock; on demand |
 * |                              |                                             | also the interface    |
 * |                              |                                             | lock                  |
 * | host filter, crash callback  | crash, in-process: the library's handler    | the handler stack     |
 * | (1 or 2), additional         | thread, while the crashing thread waits;    | lock (held by the     |
 * | minidump callback            | crash, server mode: the crashing thread;    | crashing or calling   |
 * |                              | on demand: the calling thread, or the       | thread); on demand    |
 * |                              | handler thread for exception pointers and   | also the interface    |
 * |                              | kinds 3 and 4 in in-process mode            | lock                  |
 * | message callback             | the crash-server client's watcher thread    | the handler stack lock|
 *
 * The host filter is asked before every dump; false means no dump, and then
 * no crash callback runs and the process is not ended by option 0x1000. The
 * crash callbacks run after every dump attempt, written or not (crash
 * callback 2 instead of crash callback 1 when both are set, then the
 * additional minidump callback), and receive the dump id: the file is
 * <dump directory>\<handler identifier>\<dump id>.dmp. The id is given whether
 * or not the dump was written: after an in-process dump that failed (a full
 * disk, a dump cut off) it names a file that does not exist. A callback that
 * records or uploads the id checks first that the .dmp exists (a dump that
 * the crash server failed to write comes with an empty id). Their request
 * argument is the dump request record of an on-demand dump and null for a
 * crash.
 *
 * A callback at crash time runs in a process that has just faulted: it should
 * do little, allocate little, and take no lock that the crashing code might
 * hold.
 *
 * What a host may do inside its callbacks (the filter, both crash callbacks,
 * the additional minidump callback, the restore callbacks and the message
 * callback), on whatever thread the library runs them:
 *
 * - Every export returns at once; none waits for a lock (a context export
 *   waits at most for another thread's context write, see "The reports'
 *   context").
 * - The context exports work as they do outside: what they set goes into
 *   the next dump, not the one in progress.
 * - zefr_getProcessReportDetails (with all three buffers), the getters
 *   (zefr_getActiveHandlerOptions, zefr_getServerProcessID and the three
 *   entry-point getters) answer as they would outside. During a dump the
 *   dump id is that of the dump being written.
 * - The exports that would change or replace the handler in use return
 *   ZEFR_E_INSIDE_CALLBACK and change nothing: the three initialising
 *   exports, zefr_setApplicationCallbacks (which also sets its token output
 *   to null), zefr_setApplicationCallbacks2 (likewise),
 *   zefr_setAdditionalMiniDumpCallback, zefr_clearApplicationCallbacks,
 *   zefr_registerApplicationRestoreCallback,
 *   zefr_unregisterApplicationRestoreCallback, and
 *   zefr_sendWaitingDumpsAtStart (which would take the interface lock).
 * - zefr_cleanup does nothing: the handler stays until the host calls it
 *   again outside its callbacks. Called on another thread while a dump is
 *   being written, it waits for that dump to end.
 * - zefr_generateDumpFile writes no dump and returns 0 with an empty path;
 *   zefr_sendMessageToServer sends nothing and returns 0.
 * - A C++ exception that a callback throws, of any compiler's runtime, is
 *   dropped there: the dump goes on (a filter that throws has not refused
 *   it) and the next restore callback runs. An access violation or any other
 *   structured exception in a callback is a crash like any other.
 *
 * Pruning (a maximum dump count given to an initialising export) counts and
 * removes only the library's own handler directories directly in the dump
 * directory, subdirectories named by a 36-character identifier of lower-case
 * hexadecimal digits and hyphens (0123abcd-4567-89ef-0123-456789abcdef); the
 * oldest go, with everything in them. Every other file or folder there, and
 * every hidden entry, is neither counted nor touched. A handler directory
 * that holds a file in use (an older dump still being written, a file a
 * reader holds open without delete sharing) is skipped: it stays, with what
 * its removal had not reached, the older ones still go, and the
 * initialisation succeeds; a later pruning removes it. In each handler
 * directory that stays, a hidden <dump id>.tmp that no process holds and
 * that was not written for ten minutes (what a dump writer that ended before
 * it kept its dump leaves behind) is removed; one still held stays. */
#define ZEFR_E_INSIDE_CALLBACK ((HRESULT)0x800700AAL) /* HRESULT_FROM_WIN32(ERROR_BUSY) */

/* Asked before a dump: exception pointers or null; false means no dump. */
typedef bool (*ZEFR_HostFilter)(EXCEPTION_POINTERS* exceptionPointers);
/* After a dump attempt: the dump id, the exception pointers or null. */
typedef void (*ZEFR_HostCrashCallback)(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers);
/* The same, with the dump request record (null for a crash). */
typedef void (*ZEFR_HostCrashCallback2)(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers,
                                        const ZEFR_DUMP_REQUEST_INFORMATION* request);
/* A message from the crash server: kind 1 and the message's payload. */
typedef void (*ZEFR_HostMessageCallback)(uint32_t kind, const void* payload);
/* After the crash callback, with the same arguments as crash callback 2. */
typedef void (*ZEFR_AdditionalMiniDumpCallback)(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers,
                                                const ZEFR_DUMP_REQUEST_INFORMATION* request);
/* Run before a crash dump (and before on-demand dumps of kinds 2 to 4), with
 * the context given at registration: a chance to put the process's state
 * (video mode, input capture, ...) back before the dump and the exit. */
typedef void (*ZEFR_RestoreCallback)(void* context);

/* Identifies the handler that was active when callbacks were set; needed to
 * clear them. */
typedef void* ZEFR_CallbackToken;

/* Shapes of the library's process-wide entry points. */
typedef LONG(WINAPI* ZEFR_UnhandledExceptionFilter)(EXCEPTION_POINTERS* exceptionPointers);
typedef void(__cdecl* ZEFR_InvalidParameterHandler)(const wchar_t* expression, const wchar_t* function,
                                                    const wchar_t* file, unsigned int line, uintptr_t reserved);
typedef void(__cdecl* ZEFR_PurecallHandler)(void);
/* A SIGABRT handler, as signal() takes it. */
typedef void(__cdecl* ZEFR_AbortHandler)(int signalNumber);

/* ---- Exports ---- */

/* Installs the crash handler for this process.
 *   dumpDirectory    an existing directory, as an absolute path with at least
 *                    two backslashes (C:\dumps\app); one trailing backslash is
 *                    dropped. Dumps go to a subdirectory named after the
 *                    handler identifier.
 *   applicationInformation, applicationInformationSize
 *                    the host's description for the crash server: a
 *                    ZEFR_APPLICATION_INFORMATION (21568 bytes) or a
 *                    ZEFR_APPLICATION_INFORMATION_SHORT (2120 bytes); read
 *                    only during the call.
 *   maximumDumpCount when not 0, the handler directories in dumpDirectory
 *                    are pruned first to this many, the most recently
 *                    written staying; then the new handler makes its own.
 *                    It counts handler directories, one per initialisation
 *                    (one per run of a host that initialises once), not
 *                    dumps: each handler writes every dump of its life into
 *                    its own directory, its crash dump and all its on-demand
 *                    dumps. With 10, a host started twelve times leaves 11
 *                    directories (the 10 kept at the twelfth start, and the
 *                    twelfth's own); a run that asks for 16 on-demand dumps
 *                    leaves 16 dumps in its directory. A long-running process
 *                    bounds its on-demand dumps itself (docs/integration.md).
 *                    0 keeps everything.
 *   options          ZEFR_OPTION_* bits.
 *   requireServer    true: fail unless a crash server registers the host.
 *   level            0 or 1. A handler already active stays (S_FALSE) when
 *                    its level is at most the requested one; a level-1
 *                    handler is replaced by a level-0 request.
 * Results, in the order they are checked:
 *   E_POINTER      dumpDirectory or applicationInformation is null
 *   E_INVALIDARG   dumpDirectory lacks the two backslashes, the size is
 *                  neither 2120 nor 21568, or level is above 1
 *   S_FALSE        a handler of level <= level is active; nothing changed
 *   E_ACCESSDENIED dumpDirectory is not an existing absolute directory, or
 *                  pruning or another file-system operation failed
 *   E_OUTOFMEMORY  memory ran out
 *   E_NOINTERFACE  requireServer and no crash server registered the host;
 *                  no handler is active afterwards (a replaced one is gone)
 *   S_OK           the handler is active (in server mode when a crash server
 *                  registered it; zefr_getServerProcessID tells) */
ZEFR_API HRESULT WINAPI zefr_initializeApplication2(const wchar_t* dumpDirectory, const void* applicationInformation,
                                                    size_t applicationInformationSize, uint32_t maximumDumpCount,
                                                    uint32_t options, bool requireServer, uint32_t level);
/* zefr_initializeApplication2 with level 1. */
ZEFR_API HRESULT WINAPI zefr_initializeApplication(const wchar_t* dumpDirectory, const void* applicationInformation,
                                                   size_t applicationInformationSize, uint32_t maximumDumpCount,
                                                   uint32_t options, bool requireServer);
/* Installs a level-1 handler without application information and without a
 * server requirement, unless any handler is active.
 *   E_POINTER (dumpDirectory null), E_INVALIDARG (no two backslashes),
 *   S_FALSE (a handler is active; the directory is not looked at),
 *   E_ACCESSDENIED, E_OUTOFMEMORY, S_OK: as for zefr_initializeApplication2. */
ZEFR_API HRESULT WINAPI zefr_initializeIfNeeded(const wchar_t* dumpDirectory, uint32_t maximumDumpCount,
                                                uint32_t options);
/* Removes the active handler and puts back the filter and handlers that were
 * installed before it; does nothing without one. Restore callbacks stay
 * registered. The DLL itself stays loaded until the process ends. */
ZEFR_API void WINAPI zefr_cleanup(void);

/* The active handler's options (with 0x20 when the registry asked for full
 * dumps), 0 without an active handler. */
ZEFR_API uint32_t WINAPI zefr_getActiveHandlerOptions(void);
/* The crash server's process id, 0 in in-process mode or without a handler.
 * With ZEFR_OPTION_OUTLIVE_SERVER it follows the handler: 0 from the moment
 * its server has ended and it writes its dumps itself, the new server's id
 * once it has registered again. Takes no lock. */
ZEFR_API uint32_t WINAPI zefr_getServerProcessID(void);
/* The addresses of the library's entry points, valid as long as the process
 * runs, with or without an active handler; for a host that chains its own
 * filter or handler to the library's. Take no lock. */
ZEFR_API ZEFR_UnhandledExceptionFilter WINAPI zefr_getUnhandledExceptionHandler(void);
ZEFR_API ZEFR_InvalidParameterHandler WINAPI zefr_getInvalidParameterHandler(void);
ZEFR_API ZEFR_PurecallHandler WINAPI zefr_getPurecallHandler(void);

/* Aborts (abort(), a failed assert, std::terminate after an uncaught C++
 * exception) are crashes too. With ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER the
 * library catches SIGABRT itself in the C runtimes it can reach: ucrtbase.dll
 * (shared by every /MD module) and msvcrt.dll (MinGW's default runtime) when
 * it is loaded at initialisation. The abort is dumped on the aborting thread
 * with a made-up exception (code 0x40000015, STATUS_FATAL_APP_EXIT, at the
 * address where the runtime raised the signal) and the crash callbacks run.
 * Then, with ZEFR_OPTION_TERMINATE_AFTER_CRASH, the process ends at once with
 * exit code 0x40000015; otherwise the SIGABRT handler that the host had in
 * that runtime runs, and the runtime ends the process as it would have.
 *
 * A module with a statically linked C runtime (MSVC /MT) has a runtime of its
 * own that the library cannot reach: it calls zefr_installAbortHandler below
 * after initialising, and puts back what that returned before zefr_cleanup.
 *
 * zefr_getAbortHandler gives the address of the SIGABRT handler for such a
 * runtime (it knows of no previous handler), valid as long as the process
 * runs; it takes no lock. */
ZEFR_API ZEFR_AbortHandler WINAPI zefr_getAbortHandler(void);

/* Sets the active handler's host filter, crash callback and message callback
 * (each may be null) and stores its token in *token (when token is not null;
 * set to null first on every call).
 *   S_FALSE  no handler is active
 *   E_FAIL   the filter, crash callback or message callback slot is taken
 *   S_OK     stored (the crash callback 2 slot is not looked at) */
ZEFR_API HRESULT WINAPI zefr_setApplicationCallbacks(ZEFR_HostFilter filter, ZEFR_HostCrashCallback crashCallback,
                                                     ZEFR_HostMessageCallback messageCallback,
                                                     ZEFR_CallbackToken* token);
/* The same with crash callback 2, which also receives the request record.
 *   S_FALSE  no handler is active
 *   E_FAIL   any of the filter, crash callback, crash callback 2 or message
 *            callback slots is taken
 *   S_OK     stored; the crash callback 1 slot is emptied */
ZEFR_API HRESULT WINAPI zefr_setApplicationCallbacks2(ZEFR_HostFilter filter, ZEFR_HostCrashCallback2 crashCallback2,
                                                      ZEFR_HostMessageCallback messageCallback,
                                                      ZEFR_CallbackToken* token);
/* Sets the additional minidump callback, called after the crash callback.
 *   S_FALSE (no handler), E_FAIL (already set), S_OK (null leaves it free) */
ZEFR_API HRESULT WINAPI zefr_setAdditionalMiniDumpCallback(ZEFR_AdditionalMiniDumpCallback callback);
/* Clears all five callback slots of the active handler.
 *   S_FALSE (no handler), E_INVALIDARG (the token is not the active
 *   handler's, for instance one from a handler since replaced), S_OK */
ZEFR_API HRESULT WINAPI zefr_clearApplicationCallbacks(ZEFR_CallbackToken token);
/* Adds a restore callback to the process-wide list (run in the order of
 * registration; the list outlives handlers).
 *   E_INVALIDARG (callback null), S_FALSE (no handler), E_FAIL (this
 *   function is registered already, whatever its context), S_OK */
ZEFR_API HRESULT WINAPI zefr_registerApplicationRestoreCallback(ZEFR_RestoreCallback callback, void* context);
/* Removes a restore callback.
 *   E_INVALIDARG (callback null), S_FALSE (no handler), E_FAIL (not
 *   registered), S_OK */
ZEFR_API HRESULT WINAPI zefr_unregisterApplicationRestoreCallback(ZEFR_RestoreCallback callback);

/* Has the active handler write a dump of this process now; never ends the
 * process.
 *   exceptionPointers  an exception the host caught, or null
 *   request            what kind of dump (ZEFR_DUMP_KIND_*), or null; the
 *                      library works on a copy and fills an empty time
 *   pathBuffer, pathBufferSize (in characters)
 *                      receives the dump file's full path, or an empty text
 *                      when no dump was written; may be null or 0. The path
 *                      is <dump directory>\<report id>\<dump id>.dmp: the
 *                      dump directory's length (as
 *                      zefr_getProcessReportDetails reports it) plus 78
 *                      characters, plus the terminator. No path is longer
 *                      than 32767 characters, so a buffer of 32768 always
 *                      holds it; a smaller buffer gets the path cut and
 *                      terminated.
 * The dump is written when the options hold 0x10 or 0x20, and not both 0x40
 * and an attached debugger. Restore callbacks run first for kinds 2 to 4 (or,
 * without a record, for exception pointers with an exception record).
 * Returns 1 when the options hold 0x100 (0 instead with 0x200 under a
 * debugger), else 0, and 0 without an active handler: the result follows the
 * options, not the dump; the path buffer tells whether a dump exists.
 * The exception pointers, their record and context, and the request record
 * are copied before use: a parameter count above 15 is cut to 15, pointers
 * whose record or context is null give a dump without an exception, and
 * records that cannot be read give no dump (an empty path). */
ZEFR_API uint32_t WINAPI zefr_generateDumpFile(EXCEPTION_POINTERS* exceptionPointers,
                                               const ZEFR_DUMP_REQUEST_INFORMATION* request, wchar_t* pathBuffer,
                                               size_t pathBufferSize);
/* Sends a message to the crash server: 1 when sent (or when it needed no
 * sending), 0 without a handler, in in-process mode, or when sending failed.
 * The type and payload go to the server unchecked. */
ZEFR_API uint32_t WINAPI zefr_sendMessageToServer(uint32_t messageType, const void* payload);
/* Where this process's reports go: the dump directory, the report id (the
 * handler identifier, 36 characters, which names the dump subdirectory) and
 * the dump id (in-process mode: the id of the next dump; server mode: the
 * id of the last dump the server wrote, empty before the first; with
 * ZEFR_OPTION_OUTLIVE_SERVER the mode is the current one: the next id while
 * the handler writes in-process, the new server's last id, empty before its
 * first dump, after it registered again). The crash
 * callbacks get the id of the dump just written in both modes: its file is
 * <dump directory>\<report id>\<that id>.dmp. The dump directory is the one
 * the host named, except where a crash server of this version places the
 * dumps elsewhere and says so at registration: a server run as another user
 * (a service) with dump roots keeps one folder per user below each root, and
 * a host that named ROOT\app has its dumps in ROOT\<its user's SID>\app
 * (C:\dumps\S-1-5-21-...-1001\app for C:\dumps\app); that folder is then
 * the dump directory here, as in the path zefr_generateDumpFile gives. An older
 * server says nothing of it, and the host's own directory is reported. The
 * host's pruning (maximumDumpCount) still prunes the directory it named. The
 * three buffers share bufferSize (in characters) and are cut to it,
 * terminated.
 *   E_POINTER      dumpDirectory or reportId is null (dumpId may be)
 *   E_INVALIDARG   bufferSize is 0
 *   S_FALSE        no handler is active; the buffers are empty
 *   E_OUTOFMEMORY  memory ran out
 *   S_OK           filled */
ZEFR_API HRESULT WINAPI zefr_getProcessReportDetails(wchar_t* dumpDirectory, wchar_t* reportId, wchar_t* dumpId,
                                                     size_t bufferSize);

/* ---- The reports' context (exports 20 to 30) ----
 *
 * What a team needs beside the dump to triage it: tags, the environment, the
 * release, the user, a trail of what happened before (breadcrumbs), files
 * such as the host's log (attachments), what of it may leave the machine and
 * whether the user agreed to reports. All of it goes into every dump of the
 * process as the streams 0x47670004 to 0x47670006 ("Report streams" above),
 * written by the library or read out of the process by a crash server of
 * level 8 or more; the uploaders send it (docs/upload.md).
 *
 * The context belongs to the process, not to a handler: it may be set before
 * the first initialisation, it stays across zefr_cleanup and a new handler,
 * and every handler's dumps carry it. It lives in one block of about 58 KiB
 * inside the library, made with the module; setting it allocates nothing.
 *
 * Threads: every context export may be called from any thread at any time,
 * inside the host's callbacks too (a breadcrumb added in a crash callback
 * goes into the next dump). They take neither the interface lock nor the
 * handler stack lock, and no dump ever waits for them: writers take turns
 * among themselves (a few microseconds each), and a dump, in this process or
 * in the crash server, reads each entry whole or leaves it out, also when a
 * thread crashes in the middle of a write. A write that finds another
 * thread's write unfinished for ZEFR_CONTEXT_WRITE_WAIT_MILLISECONDS (the
 * writer is suspended, say) returns ZEFR_E_CONTEXT_BUSY and changes nothing.
 * The host's texts are read before that turn: a bad pointer faults in the
 * host's own call, never inside the library's turn.
 *
 * Personal data: the library sends nothing itself and interprets no text.
 * A tag, the environment, the release and the attachments go wherever the
 * dump goes: they should carry nothing that identifies a person unless the
 * host's users agreed (a log file often does). The user id and the
 * breadcrumbs are the fields meant for personal data: the user id names the
 * user (an account number, an e-mail address), breadcrumbs may quote what the
 * user did. Neither is written into a dump until the host allows it with
 * zefr_setSendingAllowed. When the host says that reports need consent, the
 * uploaders send nothing of a dump whose context does not say consent was
 * given, unless the machine's consent value says so (below).
 *
 * Refused calls write one line to the debugger output, as the other exports
 * do, except inside a host callback. Results, for every context export:
 * E_POINTER and E_INVALIDARG (the export's rule, below), E_FAIL (no place
 * left), S_FALSE (nothing to do), ZEFR_E_CONTEXT_BUSY, or S_OK. */
#define ZEFR_E_CONTEXT_BUSY                  ((HRESULT)0x800705B4L) /* HRESULT_FROM_WIN32(ERROR_TIMEOUT) */
#define ZEFR_CONTEXT_WRITE_WAIT_MILLISECONDS 1000u

/* The machine's consent, as an installer records what the user chose: the
 * text value (REG_SZ) UploadConsent under the key
 *     HKEY_LOCAL_MACHINE\Software\Velmor\Common\Services\VelmorErrorReporting
 * of the 32-bit registry view (the key of GenerateFullDumps, above): "1"
 * gives consent, also for the dumps that waited for it; "0" refuses it, also
 * for a dump whose user consented when it was written; any other text,
 * another type or no value leaves the choice to the host's calls. The
 * uploaders (zefr-upload and the crash server's) read it at each attempt, so
 * consent recorded later sends the dumps that waited for it; refused consent
 * sends nothing and deletes nothing. The library does not read it. A dump
 * whose host asks no consent is not its business. */
#define ZEFR_CONSENT_REGISTRY_VALUE L"UploadConsent"

/* Sets a tag: the key (1 to 31 characters) gets the value (cut to 199
 * characters; empty is a value too). A key that is set already gets the new
 * value in its place; keys are compared exactly, case included.
 *   E_POINTER     key or value is null
 *   E_INVALIDARG  key is empty or longer than 31 characters
 *   E_FAIL        the key is new and all ZEFR_MAXIMUM_TAGS places are taken
 *   ZEFR_E_CONTEXT_BUSY, S_OK */
ZEFR_API HRESULT WINAPI zefr_setTag(const wchar_t* key, const wchar_t* value);
/* Removes a tag; its place is free again.
 *   E_POINTER (key null), S_FALSE (no such tag), ZEFR_E_CONTEXT_BUSY, S_OK */
ZEFR_API HRESULT WINAPI zefr_removeTag(const wchar_t* key);
/* Sets the environment ("production", "staging"; cut to 63 characters),
 * the release (cut to 199) or the user id (cut to 127); null or an empty
 * text clears it. The release is what the uploaders name the dump's release
 * by: when it is set it replaces "<product>@<version>", which they make
 * from the application information record. A short record holds only 31
 * characters of version (text552), so a host with a longer version, or one
 * whose service knows its releases by other names, sets the release here.
 * The user id goes into dumps only with ZEFR_CONTEXT_SEND_USER_ID allowed.
 *   ZEFR_E_CONTEXT_BUSY, S_OK */
ZEFR_API HRESULT WINAPI zefr_setEnvironment(const wchar_t* environment);
ZEFR_API HRESULT WINAPI zefr_setRelease(const wchar_t* release);
ZEFR_API HRESULT WINAPI zefr_setUserId(const wchar_t* userId);
/* Adds a breadcrumb, with the time of the call (UTC), to the ring of the
 * last ZEFR_MAXIMUM_BREADCRUMBS: the oldest goes when the ring is full. The
 * category (null: empty) is cut to 31 characters, the message to 255.
 * Breadcrumbs go into dumps only with ZEFR_CONTEXT_SEND_BREADCRUMBS allowed.
 *   E_POINTER     message is null
 *   E_INVALIDARG  level is above ZEFR_BREADCRUMB_FATAL
 *   ZEFR_E_CONTEXT_BUSY, S_OK */
ZEFR_API HRESULT WINAPI zefr_addBreadcrumb(const wchar_t* category, uint32_t level, const wchar_t* message);
/* Names a file to be copied beside every dump (see "Report streams" for
 * where the copies go and how much is copied). The path is read at each
 * dump, so the file may not exist yet and may grow meanwhile; it is opened
 * for reading, shared with writers. It must be a file on a drive, X:\...,
 * of at most 259 characters: no relative path, no network share (\\server),
 * no device or \\?\ path, no name after a colon (X:\a.log:stream), no
 * trailing backslash. Paths are compared without regard to case.
 *   E_POINTER     path is null
 *   E_INVALIDARG  the path breaks the rule
 *   S_FALSE       the path is named already
 *   E_FAIL        all ZEFR_MAXIMUM_ATTACHMENTS places are taken
 *   ZEFR_E_CONTEXT_BUSY, S_OK */
ZEFR_API HRESULT WINAPI zefr_addAttachment(const wchar_t* path);
/* No longer copies the file beside dumps; copies made stay.
 *   E_POINTER (path null), S_FALSE (not named), ZEFR_E_CONTEXT_BUSY, S_OK */
ZEFR_API HRESULT WINAPI zefr_removeAttachment(const wchar_t* path);
/* What of the personal data may be sent: ZEFR_CONTEXT_SEND_USER_ID,
 * ZEFR_CONTEXT_SEND_BREADCRUMBS, both or none (0, the start). Replaces what
 * was allowed before.
 *   E_INVALIDARG (another bit), ZEFR_E_CONTEXT_BUSY, S_OK */
ZEFR_API HRESULT WINAPI zefr_setSendingAllowed(uint32_t allowed);
/* Whether reports need the user's consent (false at the start). With it,
 * the uploaders send a dump only when its context says consent was given or
 * the machine's consent value (above) says "1".
 *   ZEFR_E_CONTEXT_BUSY, S_OK */
ZEFR_API HRESULT WINAPI zefr_requireConsent(bool required);
/* The user's answer: ZEFR_CONTEXT_CONSENT_GIVEN, ZEFR_CONTEXT_CONSENT_REFUSED
 * or 0 (not asked, the start). Dumps written from now on say so; the
 * uploaders read it from each dump. Consent given, where the host has named
 * an upload with zefr_sendWaitingDumpsAtStart and it has run, starts that
 * upload once more, with consent given, for the dumps that waited for it
 * (this takes the interface lock, so it waits for an on-demand dump that is
 * being written; inside a host callback it is left to the next start).
 *   E_INVALIDARG (any other value), ZEFR_E_CONTEXT_BUSY, S_OK */
ZEFR_API HRESULT WINAPI zefr_setConsent(uint32_t consent);

/* ---- The dumps of earlier runs, sent at the next start ----
 *
 * The service an upload goes to, for zefr_sendWaitingDumpsAtStart. */
#define ZEFR_UPLOAD_SERVICE_FROM_URL  0u /* Sentry for /api/<project>/minidump/, else generic */
#define ZEFR_UPLOAD_SERVICE_SENTRY    1u
#define ZEFR_UPLOAD_SERVICE_BUGSNAG   2u
#define ZEFR_UPLOAD_SERVICE_BACKTRACE 3u
#define ZEFR_UPLOAD_SERVICE_GENERIC   4u

/* Has the dumps that earlier runs left in the dump directory sent at this
 * run's start. Call it before the initialising export (or after: then it
 * starts at once). The first initialisation of the process that makes a
 * handler starts zefr-upload.exe, which lies beside zefrInterface.dll, once:
 *     zefr-upload --folder <dump directory> --url <uploadUrl> [--upload-service NAME]
 * detached, without a console or any handle of the host's, below the host's
 * priority. The initialisation does not wait for it: a thread of the
 * library's makes the process, and zefr_cleanup waits at most 2 s for that
 * thread (a host that ends without zefr_cleanup right after initialising
 * may end the launch; its dumps then go at its next start). Nothing of the
 * upload runs in the host.
 *
 * zefr-upload walks the handler directories below the dump directory and
 * sends each dump once, with its record, context and attachments (what the
 * host allowed), keeping each dump's outcome beside it; a dump written after
 * it has looked, as the current run's are, goes at the next start. It
 * honours the service's pauses, also across starts, and sends nothing of a
 * dump whose host asks the user's consent until consent is given (the dump
 * says so, or the machine's UploadConsent value); consent given later in the
 * process starts it once more for what waited. It deletes no dump.
 *
 * uploadUrl: http:// or https://, at most 2048 characters, no spaces, quotes
 * or control characters; null or empty turns the upload off while it has
 * not started. service: ZEFR_UPLOAD_SERVICE_*.
 *
 * The library itself opens no connection: zefr-upload does, in a process of
 * its own, so no protected process becomes a network client, loads WinHTTP
 * or waits on a service. The URL, with its key, is on zefr-upload's command
 * line, which the host's user and the administrators can read.
 *
 * Returns S_OK; S_FALSE when the upload has started already in this process
 * (nothing changed); E_INVALIDARG for a URL or service outside these rules;
 * E_ACCESSDENIED when no zefr-upload.exe lies beside the library;
 * ZEFR_E_INSIDE_CALLBACK inside a host callback (it takes the interface
 * lock, which a callback's caller may hold); E_OUTOFMEMORY. The URL is
 * never written to the refusal line: it holds the service's key. */
ZEFR_API HRESULT WINAPI zefr_sendWaitingDumpsAtStart(const wchar_t* uploadUrl, uint32_t service);

/* ---- Function-pointer types, for a host that loads the DLL at run time ---- */
typedef HRESULT(WINAPI* PFN_zefr_initializeApplication)(const wchar_t*, const void*, size_t, uint32_t, uint32_t, bool);
typedef HRESULT(WINAPI* PFN_zefr_initializeApplication2)(const wchar_t*, const void*, size_t, uint32_t, uint32_t, bool,
                                                         uint32_t);
typedef HRESULT(WINAPI* PFN_zefr_initializeIfNeeded)(const wchar_t*, uint32_t, uint32_t);
typedef void(WINAPI* PFN_zefr_cleanup)(void);
typedef uint32_t(WINAPI* PFN_zefr_getActiveHandlerOptions)(void);
typedef uint32_t(WINAPI* PFN_zefr_getServerProcessID)(void);
typedef ZEFR_UnhandledExceptionFilter(WINAPI* PFN_zefr_getUnhandledExceptionHandler)(void);
typedef ZEFR_InvalidParameterHandler(WINAPI* PFN_zefr_getInvalidParameterHandler)(void);
typedef ZEFR_PurecallHandler(WINAPI* PFN_zefr_getPurecallHandler)(void);
typedef HRESULT(WINAPI* PFN_zefr_setApplicationCallbacks)(ZEFR_HostFilter, ZEFR_HostCrashCallback,
                                                          ZEFR_HostMessageCallback, ZEFR_CallbackToken*);
typedef HRESULT(WINAPI* PFN_zefr_setApplicationCallbacks2)(ZEFR_HostFilter, ZEFR_HostCrashCallback2,
                                                           ZEFR_HostMessageCallback, ZEFR_CallbackToken*);
typedef HRESULT(WINAPI* PFN_zefr_setAdditionalMiniDumpCallback)(ZEFR_AdditionalMiniDumpCallback);
typedef HRESULT(WINAPI* PFN_zefr_clearApplicationCallbacks)(ZEFR_CallbackToken);
typedef HRESULT(WINAPI* PFN_zefr_registerApplicationRestoreCallback)(ZEFR_RestoreCallback, void*);
typedef HRESULT(WINAPI* PFN_zefr_unregisterApplicationRestoreCallback)(ZEFR_RestoreCallback);
typedef uint32_t(WINAPI* PFN_zefr_generateDumpFile)(EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*, wchar_t*,
                                                    size_t);
typedef uint32_t(WINAPI* PFN_zefr_sendMessageToServer)(uint32_t, const void*);
typedef HRESULT(WINAPI* PFN_zefr_getProcessReportDetails)(wchar_t*, wchar_t*, wchar_t*, size_t);
typedef ZEFR_AbortHandler(WINAPI* PFN_zefr_getAbortHandler)(void);
typedef HRESULT(WINAPI* PFN_zefr_sendWaitingDumpsAtStart)(const wchar_t*, uint32_t);
typedef HRESULT(WINAPI* PFN_zefr_setTag)(const wchar_t*, const wchar_t*);
typedef HRESULT(WINAPI* PFN_zefr_removeTag)(const wchar_t*);
typedef HRESULT(WINAPI* PFN_zefr_setEnvironment)(const wchar_t*);
typedef HRESULT(WINAPI* PFN_zefr_setRelease)(const wchar_t*);
typedef HRESULT(WINAPI* PFN_zefr_setUserId)(const wchar_t*);
typedef HRESULT(WINAPI* PFN_zefr_addBreadcrumb)(const wchar_t*, uint32_t, const wchar_t*);
typedef HRESULT(WINAPI* PFN_zefr_addAttachment)(const wchar_t*);
typedef HRESULT(WINAPI* PFN_zefr_removeAttachment)(const wchar_t*);
typedef HRESULT(WINAPI* PFN_zefr_setSendingAllowed)(uint32_t);
typedef HRESULT(WINAPI* PFN_zefr_requireConsent)(bool);
typedef HRESULT(WINAPI* PFN_zefr_setConsent)(uint32_t);

/* ---- Inline helpers, compiled into the host ---- */
#ifdef __cplusplus
#define ZEFR_INLINE inline
#else
#define ZEFR_INLINE __inline
#endif

/* Installs the library's SIGABRT handler in the C runtime that the calling
 * module is linked with, and returns the handler it replaced (for the host
 * to put back with signal(SIGABRT, ...)). Needed only by a module with a
 * statically linked runtime; for ucrtbase.dll and msvcrt.dll the library
 * does this itself. */
static ZEFR_INLINE ZEFR_AbortHandler zefr_installAbortHandler(void) { return signal(SIGABRT, zefr_getAbortHandler()); }

#endif /* ZEFR_INTERFACE_H */
