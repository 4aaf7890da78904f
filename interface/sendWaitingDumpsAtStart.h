/* The export that has a host's waiting dumps sent at its next start
 * (ordinal 31), with its service numbers, until the public header declares
 * it: the same text goes there. C and C++, like zefrInterface.h. */
#pragma once

#include "zefrInterface.h"

/* The service an upload goes to, for zefr_sendWaitingDumpsAtStart. */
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
 * detached, without a console, at low priority; the initialisation does not
 * wait for it, and nothing of it runs in the host. It walks the handler
 * directories below the dump directory, sends each dump once to the service
 * with its record, context and attachments (what the host allowed), keeps
 * each dump's outcome beside it, leaves the dumps of the current run to the
 * next start, honours the service's pauses, and sends nothing of a dump
 * whose host asks the user's consent until consent is given (the dump says
 * so, or the machine's UploadConsent value); consent given later in the
 * process starts it once more for what waited. No dump is deleted.
 *
 * uploadUrl: http:// or https://, at most 2048 characters, no spaces, quotes
 * or control characters; null or empty turns the upload off while it has not
 * started. service: ZEFR_UPLOAD_SERVICE_*.
 *
 * The library itself opens no connection: zefr-upload does, in a process of
 * its own, so no protected process becomes a network client, loads WinHTTP
 * or waits on a service. The URL (with its key) is on zefr-upload's command
 * line, which the host's user and administrators can read.
 *
 * Returns S_OK; S_FALSE when the upload has started already in this process
 * (nothing changed); E_INVALIDARG for a URL or service outside these rules;
 * E_ACCESSDENIED when no zefr-upload.exe lies beside the library;
 * ZEFR_E_INSIDE_CALLBACK inside a host callback; E_OUTOFMEMORY. */
ZEFR_API HRESULT WINAPI zefr_sendWaitingDumpsAtStart(const wchar_t* uploadUrl, uint32_t service);
