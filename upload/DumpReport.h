#pragma once
// What a dump says about itself for its upload: the process id of its
// misc-info stream and the library's report streams (the application
// record, the context, the breadcrumbs, the attachments; their layouts are
// the public header's "Report streams").
//
// Only the header, the stream directory and these streams are read, each
// with a bound, so memory stays flat for a dump of any size. That is why
// this is not the project's dump reader (tools/minidump), which holds the
// whole file: a full-memory dump is hundreds of megabytes, read by an
// uploader that runs beside the host or inside the crash server.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zefrInterface.h"

namespace ZEFR {

struct ReportTag {
    std::wstring key;
    std::wstring value;
};

struct ReportContext {
    uint32_t flags = 0;  // ZEFR_CONTEXT_*
    std::wstring environment;
    std::wstring release;
    std::wstring userId;
    std::vector<ReportTag> tags;
};

struct ReportBreadcrumb {
    uint64_t time = 0;   // FILETIME, UTC
    uint32_t level = 0;  // ZEFR_BREADCRUMB_*
    std::wstring category;
    std::wstring message;
};

struct ReportAttachment {
    uint64_t size = 0;
    uint32_t outcome = 0;  // ZEFR_ATTACHMENT_*
    uint32_t error = 0;
    std::wstring name;    // in the folder <dump id> beside the dump
    std::wstring source;  // the path the host named
};

struct DumpReport {
    // The file starts as a minidump does; nothing below is set otherwise.
    bool isMinidump = false;
    std::optional<DWORD> processId;
    // As the host gave it, a short record widened.
    std::shared_ptr<const ZEFR_APPLICATION_INFORMATION> application;
    std::optional<ReportContext> context;
    std::vector<ReportBreadcrumb> breadcrumbs;
    std::vector<ReportAttachment> attachments;
    // Streams that are there but could not be taken whole, for the log:
    // "context: shorter than its header".
    std::vector<std::string> problems;
};

// Reads an open dump (from any position; it is left at its start, as the
// upload streams it from there). A file that is no minidump gives an empty
// report.
DumpReport readDumpReport(HANDLE dump);

// The bounds of what is read, beyond the header's own: a later version may
// hold more entries than this one writes.
constexpr uint32_t kMaxReportStreamBytes = 1024 * 1024;
constexpr uint32_t kMaxReportBreadcrumbs = 256;
constexpr uint32_t kMaxReportAttachments = 64;

}  // namespace ZEFR
