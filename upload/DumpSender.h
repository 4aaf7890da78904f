#pragma once
// One attempt at one dump: the dump file streamed (gzip-compressed where the
// target takes it) as the minidump part of a multipart POST with the given
// form parts, and its attachments as further file parts. Shared by the queue
// and by zefr-upload, so both send exactly the same request.
#include <windows.h>

#include <cstdint>
#include <string>

#include "upload/AttachmentFiles.h"
#include "upload/FormPart.h"
#include "upload/HttpPoster.h"
#include "upload/RetryPolicy.h"
#include "upload/UploadService.h"
#include "upload/UploadState.h"
#include "upload/UploadUrl.h"

namespace ZEFR {

struct SendResult {
    // The dump file is gone (pruned or never there): nothing was sent.
    bool dumpMissing = false;
    uint64_t dumpBytes = 0;
    // The dump part as sent (compressed or not).
    uint64_t partBytes = 0;
    bool compressed = false;
    // Why the part went compressed or raw, for the log.
    std::string compression;
    // The attachments that went, and those left out so that the request
    // stays within what the service takes.
    unsigned attachmentsSent = 0;
    unsigned attachmentsLeftOut = 0;
    HttpAnswer answer;
};

SendResult sendDump(const HttpPoster& poster, const UploadTarget& target, const std::wstring& dumpPath,
                    const FormParts& parts);
// The same for a dump opened already (for reading, from its start), sent
// under that file name, with its attachments (each from its start).
SendResult sendDumpFile(const HttpPoster& poster, const UploadTarget& target, HANDLE file, const std::wstring& fileName,
                        const FormParts& parts,
                        const std::vector<OpenAttachment>& attachments = std::vector<OpenAttachment>());

// "HTTP 500: <start of body>", "HTTP 301 redirect to <location>, not
// followed" or "error 12029 (cannot connect)", printable and short; not masked.
std::string describeAnswer(const HttpAnswer& answer);

// Enters the result of an attempt into the dump's state: status, attempts,
// answer (with the key masked), event id and, for a retry, the next attempt
// time. Returns the verdict on the answer.
UploadVerdict recordAttempt(UploadState& state, const SendResult& result, RetryPolicy& policy,
                            const UploadTarget& target);

}  // namespace ZEFR
