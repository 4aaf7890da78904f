// The dumps a host's earlier runs left are sent at its next start: the host
// (upload_start_host, linked to zefrInterface.dll like any host) names the
// service with zefr_sendWaitingDumpsAtStart and initialises; the library
// starts the zefr-upload.exe beside it on the dump directory and does not
// wait for it. Each dump goes once, one whose host asks consent waits, and
// the host's start is not held up by the uploads.
//
// The earlier runs' dumps are made here with the report streams' layouts
// (ReportDumps.h), in handler directories as the library names them.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Receiver.h"
#include "ReportDumps.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "upload/UploadState.h"
#include "upload/Utf8.h"
#include "zefrInterface.h"

using uploadtest::Receiver;

namespace {

const DWORD kUploadsMs = 90000;

std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

class UploadAtStart : public ::testing::Test {
protected:
    // A handler directory of an earlier run.
    std::wstring handlerFolder() {
        const std::wstring folder = dumps_.file(uploadtest::newDumpId());
        EXPECT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        return folder;
    }

    std::unique_ptr<zefr_test::ChildProcess> startHost(const std::wstring& url, const wchar_t* order = L"") {
        return std::make_unique<zefr_test::ChildProcess>(zefr_test::programBesideThisOne(L"upload_start_host.exe"),
                                                         quoted(dumps_.path()) + L" " + url + L" " + order);
    }

    // Waits (bounded) for the host's end; the uploads it started go on.
    zefr_test::ChildResult hostResult(zefr_test::ChildProcess& host) {
        zefr_test::ChildResult result;
        result.started = host.started();
        result.timedOut = !host.waitForExit(60000);
        result.exitCode = host.exitCode();
        // Its last line read, whatever the reader thread had taken so far.
        if (!result.timedOut) host.waitForOutputLine("initialised", 10000);
        result.output = host.output();
        result.errors = host.errors();
        return result;
    }

    // Waits (bounded) until the service has `count` dumps of the token.
    bool waitForArrivals(const std::string& token, size_t count) {
        for (const ULONGLONG end = GetTickCount64() + kUploadsMs; GetTickCount64() < end; Sleep(50)) {
            if (receiver_.accepted(token).size() >= count) return true;
        }
        return false;
    }

    // Waits (bounded) until no zefr-upload walks the folder any more: its
    // lock there goes with its process.
    bool waitForUploaderEnd() {
        const std::wstring lock = dumps_.file(L".zefr-upload.lock");
        for (const ULONGLONG end = GetTickCount64() + kUploadsMs; GetTickCount64() < end; Sleep(50)) {
            if (GetFileAttributesW(lock.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
        }
        return false;
    }

    // Waits (bounded) until the dump's state says what it is.
    bool waitForState(const std::wstring& dump, ZEFR::UploadStatus status) {
        for (const ULONGLONG end = GetTickCount64() + kUploadsMs; GetTickCount64() < end; Sleep(50)) {
            const auto state = ZEFR::readUploadState(dump);
            if (state && state->status == status) return true;
        }
        return false;
    }

    static double initialisationMs(const std::string& output) {
        const size_t at = output.find(" in ");
        return at == std::string::npos ? -1 : std::atof(output.c_str() + at + 4);
    }

    Receiver receiver_;
    zefr_test::TemporaryDirectory dumps_;
};

// Three dumps of earlier runs go once each, with their reports; a dump that
// waits for consent and one outside a handler directory do not; the host's
// initialisation and its end come long before the uploads, which the
// service holds 3 s each; and the next start sends only what is new.
TEST_F(UploadAtStart, WhatEarlierRunsLeftGoesOnceWithoutHoldingUpTheHost) {
    const std::string token = Receiver::newToken();
    const std::wstring earlier = handlerFolder(), earliest = handlerFolder();
    const std::vector<std::wstring> waiting = {uploadtest::writeReportDump(earliest, 0),
                                               uploadtest::writeReportDump(earliest, 0),
                                               uploadtest::writeReportDump(earlier, ZEFR_CONTEXT_SEND_USER_ID)};
    const std::wstring unconsented = uploadtest::writeReportDump(earlier, ZEFR_CONTEXT_CONSENT_REQUIRED);
    const std::wstring notOurs = dumps_.file(L"notes");
    CreateDirectoryW(notOurs.c_str(), nullptr);
    const std::wstring stray = uploadtest::writeReportDump(notOurs, 0);

    auto host = startHost(receiver_.url(token, "200s3000"));
    const auto result = hostResult(*host);
    ASSERT_FALSE(result.timedOut) << "the host did not end\n" << result.describe();
    EXPECT_EQ(result.exitCode, 0u) << result.describe();
    EXPECT_NE(result.output.find("send-at-start 0x00000000"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("initialised 0x00000000"), std::string::npos) << result.output;
    // A host that waited for even one upload would take 3 s.
    EXPECT_LT(initialisationMs(result.output), 3000.0) << result.output;
    EXPECT_LT(receiver_.accepted(token).size(), waiting.size()) << "the host ended only after the uploads";

    ASSERT_TRUE(waitForArrivals(token, waiting.size())) << "awaited: the three dumps at the service";
    ASSERT_TRUE(waitForUploaderEnd()) << "awaited: the end of the upload the host started";
    std::map<std::string, int> arrivals;
    for (const auto& received : receiver_.accepted(token)) {
        ++arrivals[received.fileName];
        EXPECT_EQ(received.fields.at("product"), uploadtest::kReportProduct);
        EXPECT_EQ(received.fields.at("sentry[release]"), uploadtest::kReportRelease);
        EXPECT_EQ(received.files.size(), 1u);
    }
    for (const std::wstring& dump : waiting) {
        const std::string name = ZEFR::toUtf8(dump.substr(dump.find_last_of(L'\\') + 1));
        EXPECT_EQ(arrivals[name], 1) << name;
        EXPECT_EQ(ZEFR::readUploadState(dump)->status, ZEFR::UploadStatus::Sent);
    }
    EXPECT_EQ(arrivals.size(), waiting.size());
    EXPECT_EQ(ZEFR::readUploadState(unconsented)->status, ZEFR::UploadStatus::WaitingForConsent);
    EXPECT_FALSE(ZEFR::readUploadState(stray).has_value()) << "a folder that is no handler directory is left alone";

    // The next start: one more dump, left by the run just ended.
    const std::wstring later = uploadtest::writeReportDump(handlerFolder(), 0);
    auto next = startHost(receiver_.url(token, "200"));
    ASSERT_FALSE(hostResult(*next).timedOut);
    ASSERT_TRUE(waitForArrivals(token, waiting.size() + 1)) << "awaited: the new dump at the service";
    ASSERT_TRUE(waitForUploaderEnd());
    EXPECT_EQ(receiver_.requests(token).size(), waiting.size() + 1) << "each dump once, across both starts";
    EXPECT_EQ(ZEFR::readUploadState(later)->status, ZEFR::UploadStatus::Sent);
}

// Named after the initialisation, the upload starts at once; a second call
// changes nothing.
TEST_F(UploadAtStart, NamedAfterTheInitialisationItStartsAtOnce) {
    const std::string token = Receiver::newToken();
    const std::wstring dump = uploadtest::writeReportDump(handlerFolder(), 0);
    auto host = startHost(receiver_.url(token, "200"), L"after");
    const auto result = hostResult(*host);
    ASSERT_FALSE(result.timedOut) << result.describe();
    EXPECT_NE(result.output.find("send-at-start 0x00000000"), std::string::npos) << result.output;
    ASSERT_TRUE(waitForArrivals(token, 1)) << "awaited: the dump at the service";
    ASSERT_TRUE(waitForUploaderEnd());
    EXPECT_EQ(ZEFR::readUploadState(dump)->status, ZEFR::UploadStatus::Sent);
}

// Without zefr-upload.exe beside the library the call is refused and the
// host runs as before.
TEST_F(UploadAtStart, IsRefusedWithoutTheUploaderBesideTheLibrary) {
    zefr_test::TemporaryDirectory programs;
    for (const wchar_t* name : {L"upload_start_host.exe", L"zefrInterface.dll"})
        ASSERT_TRUE(CopyFileW(zefr_test::programBesideThisOne(name).c_str(), programs.file(name).c_str(), TRUE));
    const std::string token = Receiver::newToken();
    const auto result = zefr_test::runChildWithArgumentText(
        programs.file(L"upload_start_host.exe"), quoted(dumps_.path()) + L" " + receiver_.url(token, "200"), 60000);
    EXPECT_EQ(result.exitCode, 0u) << result.describe();
    EXPECT_NE(result.output.find("send-at-start 0x80070005"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("initialised 0x00000000"), std::string::npos) << result.output;
}

}  // namespace
