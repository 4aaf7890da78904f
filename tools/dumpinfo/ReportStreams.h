// The report streams of a dump that zefrInterface.dll or its crash server
// wrote: the application information record (0x47670003), the context
// (0x47670004), the breadcrumbs (0x47670005) and the attachments copied
// beside the dump (0x47670006), in the layouts of zefrInterface.h. Read from
// the bytes alone, without the Windows headers, so the reader builds on any
// system; the Windows build checks its copy of the layout against the
// public header.
//
// A stream that is there but does not fit its layout is reported as a
// problem and read as far as it fits; nothing beyond a stream is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/minidump/MinidumpFile.h"

namespace dumpinfo {

constexpr uint32_t ApplicationStreamType = 0x47670003;
constexpr uint32_t ContextStreamType = 0x47670004;
constexpr uint32_t BreadcrumbsStreamType = 0x47670005;
constexpr uint32_t AttachmentsStreamType = 0x47670006;

// The record's layout: its size, the offsets of its texts with their sizes
// in characters, and of its numbers.
constexpr uint32_t ApplicationRecordSize = 21568;
struct ApplicationTextField {
    const char* name;  // "text552"
    uint32_t offset;
    uint32_t characters;
};
extern const ApplicationTextField ApplicationTextFields[11];

struct ApplicationRecord {
    std::wstring product;  // text32
    std::wstring version;  // text552
    // Every text field, in the record's order, by its name ("text32" first).
    std::vector<std::pair<std::string, std::wstring>> texts;
    uint8_t block0[16] = {};
    uint32_t value16 = 0;
    uint64_t value24 = 0;
    uint64_t value12840 = 0;
    uint8_t byte12848 = 0;
};

// The flags of the context stream (ZEFR_CONTEXT_*).
constexpr uint32_t ContextSendUserId = 0x1;
constexpr uint32_t ContextSendBreadcrumbs = 0x2;
constexpr uint32_t ContextConsentRequired = 0x10;
constexpr uint32_t ContextConsentGiven = 0x20;
constexpr uint32_t ContextConsentRefused = 0x40;

struct ReportTag {
    std::wstring key;
    std::wstring value;
};

struct ReportContext {
    uint32_t version = 0;
    uint32_t flags = 0;
    std::wstring environment;
    std::wstring release;
    std::wstring userId;
    std::vector<ReportTag> tags;
};

struct ReportBreadcrumb {
    uint64_t time = 0;  // FILETIME, UTC
    uint32_t level = 0;
    std::wstring category;
    std::wstring message;
};

// Outcomes of an attachment's copy (ZEFR_ATTACHMENT_*).
constexpr uint32_t AttachmentCopied = 0, AttachmentCutShort = 1, AttachmentFailed = 2, AttachmentPending = 3;

struct ReportAttachment {
    uint64_t size = 0;
    uint32_t outcome = 0;
    uint32_t error = 0;
    std::wstring name;    // of the copy, in the folder named after the dump id
    std::wstring source;  // the path the host named
};

struct ReportStreams {
    std::optional<ApplicationRecord> application;
    std::optional<ReportContext> context;
    std::optional<std::vector<ReportBreadcrumb>> breadcrumbs;  // oldest first
    std::optional<std::vector<ReportAttachment>> attachments;
    std::vector<std::string> problems;
};

// The first stream of each type. Never throws for a stream's content.
ReportStreams readReportStreams(const minidump::MinidumpFile& dump);

// "2027-01-04 10:00:00.123 UTC" for a FILETIME.
std::string fileTimeText(uint64_t fileTime);
// "info" for ZEFR_BREADCRUMB_INFO; a number for an unknown level.
std::string breadcrumbLevelName(uint32_t level);
std::string attachmentOutcomeName(uint32_t outcome);
// What the flags say, in words ("user id may be sent, consent required").
std::string contextFlagsText(uint32_t flags);

// The report's text section: one part per stream, "(none)" for a stream
// that is not there, then the problems.
std::string formatReportStreamsText(const ReportStreams& streams);
// The JSON members, for the report's object: "application", "context",
// "breadcrumbs", "attachments" (null when not there) and
// "reportStreamProblems", each on a line of its own after a comma and a
// line break, the last without a line break of its own.
std::string formatReportStreamsJsonMembers(const ReportStreams& streams);

}  // namespace dumpinfo
