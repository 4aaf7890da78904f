#include "upload/ReportRequest.h"

#include "upload/ReportFormParts.h"

namespace ZEFR {

ReportRequest prepareReportRequest(HANDLE dump, const std::wstring& dumpPath, const UploadTarget& target,
                                   const FormParts& fixedParts, const FormParts& dumpParts, const LaterConsent& later,
                                   const AttachmentOpener& openAttachment) {
    ReportRequest request;
    request.report = readDumpReport(dump);
    request.dumpParts = dumpParts.empty() ? recordFormParts(request.report) : dumpParts;
    request.consent = decideConsent(request.report, later);
    // Nothing of a dump that waits is read further, nor opened.
    if (!request.consent.send) return request;
    FormParts own = request.dumpParts;
    // A fixed part of the same name (an operator's sentry[environment], say)
    // stands for the context's.
    for (FormPart& part : contextFormParts(target.service, request.report)) {
        bool given = false;
        for (const FormPart& fixed : fixedParts) given = given || fixed.name == part.name;
        if (!given) own.push_back(std::move(part));
    }
    request.parts = uploadFormParts(target, fixedParts, own, dumpPath);
    request.attachments = openAttachments(attachmentParts(target.service, request.report), openAttachment);
    return request;
}

}  // namespace ZEFR
