/* The export that has a host's waiting dumps sent at its next start
 * (ordinal 31), with its service numbers, until the public header declares
 * it: the same text goes there, and then this adds nothing. C and C++, like
 * zefrInterface.h. */
#pragma once

#include "zefrInterface.h"

#ifndef ZEFR_UPLOAD_SERVICE_FROM_URL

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
typedef HRESULT(WINAPI* PFN_zefr_sendWaitingDumpsAtStart)(const wchar_t*, uint32_t);

#endif /* ZEFR_UPLOAD_SERVICE_FROM_URL */
