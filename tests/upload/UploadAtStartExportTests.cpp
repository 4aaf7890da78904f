// zefr_sendWaitingDumpsAtStart inside the process (the interface layer
// linked in): what it refuses, that it starts once per process, the command
// line it starts zefr-upload with, and consent given later in the process
// sending what waited for it. Each case runs in a process of its own, as
// CTest runs them, so "once per process" starts afresh in each.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "Receiver.h"
#include "ReportDumps.h"
#include "interface/InterfaceState.h"
#include "interface/UploadAtStart.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "upload/UploadState.h"
#include "upload/Utf8.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.h"

using uploadtest::Receiver;

namespace {

const DWORD kUploadsMs = 90000;

HRESULT initialise(const std::wstring& directory) {
    static ZEFR_APPLICATION_INFORMATION information = {};
    return zefr_initializeApplication2(directory.c_str(), &information, sizeof(information), 0,
                                       ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER, false, 1);
}

bool waitForState(const std::wstring& dump, ZEFR::UploadStatus status) {
    for (const ULONGLONG end = GetTickCount64() + kUploadsMs; GetTickCount64() < end; Sleep(50)) {
        const auto state = ZEFR::readUploadState(dump);
        if (state && state->status == status) return true;
    }
    return false;
}

bool waitForUploaderEnd(const std::wstring& folder) {
    const std::wstring lock = folder + L"\\.zefr-upload.lock";
    for (const ULONGLONG end = GetTickCount64() + kUploadsMs; GetTickCount64() < end; Sleep(50)) {
        if (GetFileAttributesW(lock.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    }
    return false;
}

TEST(UploadAtStartExport, RefusesWhatItCannotHandOnAndChangesNothing) {
    const std::wstring longUrl = L"https://example.com/" + std::wstring(2048, L'a');
    const struct {
        const wchar_t* url;
        uint32_t service;
        HRESULT result;
    } cases[] = {
        {L"ftp://example.com/api/1/minidump/", 0, E_INVALIDARG},
        {L"example.com/api/1/minidump/", 0, E_INVALIDARG},
        {L"https://", 0, E_INVALIDARG},
        {L"https:///api/1/minidump/", 0, E_INVALIDARG},
        {L"https://example.com/a b", 0, E_INVALIDARG},
        {L"https://example.com/\"--url", 0, E_INVALIDARG},
        {L"https://example.com/\t", 0, E_INVALIDARG},
        {longUrl.c_str(), 0, E_INVALIDARG},
        {L"https://example.com/api/1/minidump/?sentry_key=k", 5, E_INVALIDARG},
        {L"HTTPS://example.com/api/1/minidump/?sentry_key=k", ZEFR_UPLOAD_SERVICE_SENTRY, S_OK},
        {L"http://127.0.0.1:9/upload", ZEFR_UPLOAD_SERVICE_GENERIC, S_OK},
        {nullptr, 0, S_OK},
        {L"", 0, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url == nullptr ? "null" : ZEFR::toUtf8(std::wstring(c.url).substr(0, 60)));
        EXPECT_EQ(zefr_sendWaitingDumpsAtStart(c.url, c.service), c.result);
    }
}

// Turned off before the initialisation, nothing starts there: named after
// it, the upload starts then, to the service named last.
TEST(UploadAtStartExport, TurnedOffItStartsNothingAtTheInitialisation) {
    Receiver receiver;
    zefr_test::TemporaryDirectory folder;
    const std::string first = Receiver::newToken(), last = Receiver::newToken();
    const std::wstring dump = uploadtest::writeReportDump(folder.file(uploadtest::newDumpId()), 0);
    ASSERT_EQ(zefr_sendWaitingDumpsAtStart(receiver.url(first, "200").c_str(), 0), S_OK);
    ASSERT_EQ(zefr_sendWaitingDumpsAtStart(nullptr, 0), S_OK);
    ASSERT_EQ(initialise(folder.path()), S_OK);
    // S_FALSE here, had the initialisation started an upload.
    EXPECT_EQ(zefr_sendWaitingDumpsAtStart(receiver.url(last, "200").c_str(), 0), S_OK);
    zefr_cleanup();
    ASSERT_TRUE(waitForState(dump, ZEFR::UploadStatus::Sent)) << "awaited: the dump sent to the service named last";
    ASSERT_TRUE(waitForUploaderEnd(folder.path()));
    EXPECT_EQ(receiver.requests(last).size(), 1u);
    EXPECT_TRUE(receiver.requests(first).empty());
}

// What zefr-upload is started with, read back the way its own main reads it.
TEST(UploadAtStartExport, StartsTheUploaderBesideTheLibraryOnTheDumpDirectory) {
    const std::wstring program = ZEFR::UploadAtStart::uploaderPath();
    EXPECT_EQ(program, zefr_test::programBesideThisOne(L"zefr-upload.exe"));
    const std::wstring line = ZEFR::UploadAtStart::commandLine(
        program, L"C:\\Program Data\\My App\\dumps", L"https://o1.example.com/api/42/minidump/?sentry_key=k&x=1",
        ZEFR_UPLOAD_SERVICE_BACKTRACE, true);
    int count = 0;
    LPWSTR* raw = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(raw, nullptr);
    velmor::lumo::osdep::UniqueLocalMemory owned(raw);
    const std::vector<std::wstring> arguments(raw, raw + count);
    const std::vector<std::wstring> expected = {program,
                                                L"--folder",
                                                L"C:\\Program Data\\My App\\dumps",
                                                L"--url",
                                                L"https://o1.example.com/api/42/minidump/?sentry_key=k&x=1",
                                                L"--upload-service",
                                                L"backtrace",
                                                L"--consent",
                                                L"given"};
    EXPECT_EQ(arguments, expected);
    // A directory that ends with a backslash stays one argument.
    raw = CommandLineToArgvW(ZEFR::UploadAtStart::commandLine(program, L"D:\\dumps\\", L"http://h/", 0, false).c_str(),
                             &count);
    ASSERT_NE(raw, nullptr);
    velmor::lumo::osdep::UniqueLocalMemory second(raw);
    ASSERT_EQ(count, 5);
    EXPECT_STREQ(raw[2], L"D:\\dumps\\");
    EXPECT_STREQ(raw[4], L"http://h/");
}

// Once per process: after the start, the call changes nothing, and a new
// handler starts nothing more.
TEST(UploadAtStartExport, StartsOncePerProcess) {
    Receiver receiver;
    zefr_test::TemporaryDirectory folder;
    const std::string token = Receiver::newToken();
    const std::wstring dump = uploadtest::writeReportDump(folder.file(uploadtest::newDumpId()), 0);
    ASSERT_EQ(zefr_sendWaitingDumpsAtStart(receiver.url(token, "200").c_str(), 0), S_OK);
    ASSERT_EQ(initialise(folder.path()), S_OK);
    zefr_cleanup();
    ASSERT_TRUE(waitForState(dump, ZEFR::UploadStatus::Sent)) << "awaited: the dump sent by the upload at start";
    ASSERT_TRUE(waitForUploaderEnd(folder.path()));
    EXPECT_EQ(zefr_sendWaitingDumpsAtStart(receiver.url(token, "200").c_str(), 0), S_FALSE);
    EXPECT_EQ(zefr_sendWaitingDumpsAtStart(nullptr, 0), S_FALSE);
    EXPECT_EQ(receiver.requests(token).size(), 1u);
}

// A dump whose host asks consent waits at the start; consent given later in
// the process starts the upload once more, for what waited.
TEST(UploadAtStartExport, ConsentGivenLaterSendsWhatWaited) {
    Receiver receiver;
    zefr_test::TemporaryDirectory folder;
    const std::string token = Receiver::newToken();
    const std::wstring dump =
        uploadtest::writeReportDump(folder.file(uploadtest::newDumpId()), ZEFR_CONTEXT_CONSENT_REQUIRED);
    ASSERT_EQ(zefr_sendWaitingDumpsAtStart(receiver.url(token, "200").c_str(), 0), S_OK);
    ASSERT_EQ(initialise(folder.path()), S_OK);
    ASSERT_TRUE(waitForState(dump, ZEFR::UploadStatus::WaitingForConsent)) << "awaited: the dump judged to wait";
    EXPECT_TRUE(receiver.requests(token).empty());
    ASSERT_EQ(zefr_setConsent(ZEFR_CONTEXT_CONSENT_GIVEN), S_OK);
    // Given twice, started once more only.
    ASSERT_EQ(zefr_setConsent(ZEFR_CONTEXT_CONSENT_GIVEN), S_OK);
    ASSERT_TRUE(waitForState(dump, ZEFR::UploadStatus::Sent)) << "awaited: the dump sent once consent was given";
    zefr_cleanup();
    ASSERT_TRUE(waitForUploaderEnd(folder.path()));
    EXPECT_EQ(receiver.requests(token).size(), 1u);
}

}  // namespace
