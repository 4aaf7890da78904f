#pragma once
// What goes out for one dump, made from the dump itself: its report read
// from the open file, the consent rule applied to it, and, when it may go,
// every form part of the request and its attachments, opened. Shared by the
// queue and by zefr-upload.
#include <windows.h>

#include <string>

#include "upload/AttachmentFiles.h"
#include "upload/Consent.h"
#include "upload/DumpReport.h"
#include "upload/FormPart.h"
#include "upload/UploadService.h"

namespace ZEFR {

struct ReportRequest {
    DumpReport report;
    ConsentDecision consent;
    // The dump's own parts: those given, else what its record and misc-info
    // stream say (for the caller to keep in the dump's state).
    FormParts dumpParts;
    // Every part, in order: the fixed ones, the dump's, the context's, then
    // what the service takes from them (uploadFormParts). Empty while the
    // dump waits for consent.
    FormParts parts;
    OpenedAttachments attachments;
};

// `dump` is open for reading and is left at its start; `dumpParts` may be
// empty (then the dump's record gives them).
ReportRequest prepareReportRequest(HANDLE dump, const std::wstring& dumpPath, const UploadTarget& target,
                                   const FormParts& fixedParts, const FormParts& dumpParts, const LaterConsent& later,
                                   const AttachmentOpener& openAttachment);

}  // namespace ZEFR
