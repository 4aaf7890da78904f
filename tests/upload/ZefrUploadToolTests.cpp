// zefr-upload.exe against the stand-in service: one line per file, the exit
// code, nothing sent twice and the key never printed.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "Receiver.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "upload/UploadState.h"
#include "upload/Utf8.h"

using uploadtest::kSecretKey;
using uploadtest::Receiver;

namespace {

class ZefrUploadTool : public ::testing::Test {
protected:
    zefr_test::ChildResult run(const std::wstring& arguments) {
        auto result =
            zefr_test::runChildWithArgumentText(zefr_test::programBesideThisOne(L"zefr-upload.exe"), arguments, 120000);
        EXPECT_TRUE(result.started) << result.describe();
        EXPECT_FALSE(result.timedOut) << "zefr-upload.exe did not end\n" << result.describe();
        EXPECT_EQ(result.output.find(kSecretKey), std::string::npos) << result.output;
        EXPECT_EQ(result.errors.find(kSecretKey), std::string::npos) << result.errors;
        return result;
    }

    std::wstring makeFile(const wchar_t* name) {
        const std::wstring path = folder_.file(name);
        zefr_test::writeFileBytes(path, std::vector<uint8_t>(70000, 0x5A));
        return path;
    }

    static std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

    Receiver receiver_;
    zefr_test::TemporaryDirectory folder_;
};

TEST_F(ZefrUploadTool, SendsEachFileOnceWithOneLinePerFile) {
    const std::string token = Receiver::newToken();
    const std::wstring first = makeFile(L"11111111-2222-3333-4444-555555555555.dmp");
    const std::wstring second = makeFile(L"66666666-7777-8888-9999-000000000000.dmp");
    const std::wstring arguments = L"--url " + receiver_.url(token, "200") + L" --attribute sentry[release]=2.1 " +
                                   quoted(first) + L" " + quoted(second);
    auto result = run(arguments);
    EXPECT_EQ(result.exitCode, 0u) << result.output << result.errors;
    EXPECT_EQ(result.output.find(ZEFR::toUtf8(first) + ": sent, event "), 0u) << result.output;
    EXPECT_NE(result.output.find("\n" + ZEFR::toUtf8(second) + ": sent, event "), std::string::npos) << result.output;
    const auto received = receiver_.accepted(token);
    ASSERT_EQ(received.size(), 2u);
    for (const auto& dump : received) {
        EXPECT_EQ(dump.bytes, std::vector<uint8_t>(70000, 0x5A));
        EXPECT_EQ(dump.fields.at("sentry[release]"), "2.1");
    }

    result = run(arguments);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_NE(result.output.find(": already sent, event "), std::string::npos) << result.output;
    EXPECT_EQ(receiver_.accepted(token).size(), 2u);
    EXPECT_EQ(receiver_.requests(token).size(), 2u);
}

TEST_F(ZefrUploadTool, AFileNotSentGivesExitCodeOne) {
    const std::string token = Receiver::newToken();
    const std::wstring refused = makeFile(L"refused.dmp");
    auto result = run(L"--url " + receiver_.url(token, "400") + L" " + quoted(refused) + L" " +
                      quoted(folder_.file(L"missing.dmp")));
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_NE(result.output.find(ZEFR::toUtf8(refused) + ": refused: HTTP 400"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("missing.dmp: not sent: no such file"), std::string::npos) << result.output;
    EXPECT_EQ(ZEFR::readUploadState(refused)->status, ZEFR::UploadStatus::Failed);
    EXPECT_EQ(zefr_test::readFileBytes(refused).size(), 70000u);
}

TEST_F(ZefrUploadTool, ABadCommandLineGivesExitCodeTwo) {
    const std::wstring file = quoted(makeFile(L"a.dmp"));
    const std::wstring cases[] = {
        L"",
        file,
        L"--url " + receiver_.url("t", "200"),
        L"--url ftp://127.0.0.1/x " + file,
        std::wstring(L"--url http://") + ZEFR::fromUtf8(kSecretKey) + L"@127.0.0.1/api " + file,
        L"--url http://127.0.0.1/ --attribute novalue " + file,
        L"--url http://127.0.0.1/ --bogus " + file,
    };
    for (const std::wstring& arguments : cases) {
        const auto result = run(arguments);
        EXPECT_EQ(result.exitCode, 2u) << ZEFR::toUtf8(arguments);
    }
    EXPECT_EQ(run(L"--help").exitCode, 0u);
}

}  // namespace
