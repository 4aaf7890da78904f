// Dumps that carry the library's report streams, made here with the public
// header's layouts (tests/support/ReportStreamBuilder.h), and the file they
// attach beside them, for the upload tests that check what arrives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace uploadtest {

// What every report dump says.
extern const char kReportProduct[];  // "Editor"
extern const char kReportVersion[];  // "3.1"
extern const char kReportRelease[];  // the context's release
extern const char kReportEnvironment[];
extern const char kReportUserId[];
extern const char kAttachmentName[];  // "app.log"

// A fresh dump id: 36 lower-case hexadecimal characters and hyphens.
std::wstring newDumpId();

// Writes <folder>\<dump id>.dmp with the record, the context (these flags,
// two tags), two breadcrumbs and one attachment, and the attachment's copy
// <folder>\<dump id>\app.log holding `attachment` (the folder is made when
// it is missing). Returns the dump's path.
std::wstring writeReportDump(const std::wstring& folder, uint32_t contextFlags,
                             const std::string& attachment = "12:00:01 opened C:\\files\\a.txt\n");

// The bytes of a text.
std::vector<uint8_t> bytesOf(const std::string& text);

}  // namespace uploadtest
