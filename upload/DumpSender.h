#pragma once
// One attempt at one dump: the dump file streamed as the minidump part of a
// multipart POST with the given form parts. Shared by the queue and by
// zefr-upload, so both send exactly the same request.
#include <string>

#include "upload/FormPart.h"
#include "upload/HttpPoster.h"
#include "upload/RetryPolicy.h"
#include "upload/UploadState.h"
#include "upload/UploadUrl.h"

namespace ZEFR {

struct SendResult {
    // The dump file is gone (pruned or never there): nothing was sent.
    bool dumpMissing = false;
    HttpAnswer answer;
};

SendResult sendDump(const HttpPoster& poster, const UploadUrl& url, const std::wstring& dumpPath,
                    const FormParts& parts);

// "HTTP 500: <start of body>" or "error 12029", printable and short.
std::string describeAnswer(const HttpAnswer& answer);

// The event id in a 2xx answer: the "id" of a JSON body, or the body's text.
std::string eventIdOf(const std::string& body);

// Enters the result of an attempt into the dump's state: status, attempts,
// answer, event id and, for a retry, the next attempt time. Returns the
// verdict on the answer.
UploadVerdict recordAttempt(UploadState& state, const HttpAnswer& answer, RetryPolicy& policy);

}  // namespace ZEFR
