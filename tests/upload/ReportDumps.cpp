/*
 * Builds a complete report dump in memory and writes it to disk with the attachment it names. One
 * id from newDumpId() names both the .dmp file and the folder beside it, which is what ties the
 * two together. The attachments stream records the size of the very text written there, so record
 * and copy agree. The constants go into the streams and, through the header, to the tests that
 * compare what arrives.
 */
#include "ReportDumps.h"

#include <windows.h>

#include "tests/support/MinidumpBuilder.h"
#include "tests/support/ReportStreamBuilder.h"
#include "tests/support/TemporaryDirectory.h"
#include "upload/TextFile.h"
#include "upload/Utf8.h"
#include "zefrInterface.h"

namespace uploadtest {

const char kReportProduct[] = "Editor";
const char kReportVersion[] = "3.1";
const char kReportRelease[] = "editor@3.1.4+build.7";
const char kReportEnvironment[] = "staging";
const char kReportUserId[] = "user-77";
const char kAttachmentName[] = "app.log";

// 2026-01-04 05:10:00.123 UTC as a FILETIME.
const uint64_t kCrumbTime = 134119770001230000ull;

std::wstring newDumpId() {
    std::wstring id = ZEFR::fromUtf8(ZEFR::randomHexText());
    // The places are those in the finished text, so they must be taken in rising order: 32 digits
    // and 4 hyphens give groups of 8, 4, 4, 4 and 12.
    for (size_t dash : {8, 13, 18, 23}) id.insert(dash, L"-");
    return id;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::wstring writeReportDump(const std::wstring& folder, uint32_t contextFlags, const std::string& attachment) {
    const std::wstring id = newDumpId();
    // An existing folder is fine, so the result is not checked. Only the last level is made: the
    // parent must be there.
    CreateDirectoryW(folder.c_str(), nullptr);
    zefr_test::MinidumpBuilder dump;
    // Stream 15 is the minidump format's MiscInfoStream. Its first field is its own size: three
    // 4-byte fields and 12 zero bytes make 24.
    dump.addStream(15, zefr_test::Record().u32(24).u32(1).u32(4242).zeros(12).bytes());
    // Bytes of its own, as a dump's memory: every dump differs.
    dump.addStream(0xFFFF0001u, bytesOf(ZEFR::randomHexText()));
    dump.addStream(
        ZEFR_STREAM_APPLICATION_INFORMATION,
        zefr_test::applicationInformationStream(ZEFR::fromUtf8(kReportProduct), ZEFR::fromUtf8(kReportVersion)));
    dump.addStream(ZEFR_STREAM_CONTEXT,
                   zefr_test::contextStream(contextFlags, ZEFR::fromUtf8(kReportEnvironment),
                                            ZEFR::fromUtf8(kReportRelease), ZEFR::fromUtf8(kReportUserId),
                                            {{L"region", L"eu-west"}, {L"build", L"nightly"}}));
    dump.addStream(ZEFR_STREAM_BREADCRUMBS,
                   zefr_test::breadcrumbsStream({{kCrumbTime, ZEFR_BREADCRUMB_INFO, L"ui", L"opened a file"},
                                                 {kCrumbTime + 10000, ZEFR_BREADCRUMB_ERROR, L"io", L"read failed"}}));
    const std::wstring attachmentFolder = folder + L"\\" + id;
    CreateDirectoryW(attachmentFolder.c_str(), nullptr);
    zefr_test::writeFileBytes(attachmentFolder + L"\\" + ZEFR::fromUtf8(kAttachmentName), bytesOf(attachment));
    dump.addStream(ZEFR_STREAM_ATTACHMENTS,
                   zefr_test::attachmentsStream({{attachment.size(), ZEFR_ATTACHMENT_COPIED, 0,
                                                  ZEFR::fromUtf8(kAttachmentName), L"C:\\app\\logs\\app.log"}}));
    const std::wstring path = folder + L"\\" + id + L".dmp";
    zefr_test::writeFileBytes(path, dump.build());
    return path;
}

}  // namespace uploadtest
