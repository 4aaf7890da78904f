// The machine-wide consent an installer writes (UploadConsent under the
// library's key, in the 32-bit view): "1" sends what waited for consent,
// once, through zefr-upload and through the queue alike; "0" holds even a
// dump whose user consented when it was written; any other value answers
// nothing. These change a value that every uploader of the prefix reads:
// they run alone.
#include <gtest/gtest.h>

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "Receiver.h"
#include "ReportDumps.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "upload/Consent.h"
#include "upload/DumpUploader.h"
#include "upload/UploadState.h"
#include "upload/Utf8.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.h"

using uploadtest::Receiver;

namespace {

const wchar_t kKey[] = L"Software\\Velmor\\Common\\Services\\VelmorErrorReporting";

// Sets the value for the life of the object (a null text deletes it), and
// deletes it at the end.
class MachineConsentValue {
public:
    // Deletes on entry as well, so a value left by a run that was killed cannot answer for this
    // one.
    MachineConsentValue() { remove(); }
    ~MachineConsentValue() { remove(); }
    // A copy's destructor would delete the value while the first object still counts on it.
    MachineConsentValue(const MachineConsentValue&) = delete;
    MachineConsentValue& operator=(const MachineConsentValue&) = delete;

    // Replaces whatever the value held, its type included. A failed ASSERT leaves only this
    // method: the test is marked failed but goes on, so later failures can follow from the first.
    void setText(const wchar_t* text) {
        velmor::lumo::osdep::UniqueRegKey key = open();
        ASSERT_TRUE(static_cast<bool>(key));
        // The registry counts bytes and wants the final NUL among them: L"1" gives (1 + 1) * 2 =
        // 4, an empty text 2.
        const DWORD size = static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t));
        ASSERT_EQ(
            RegSetValueExW(key.get(), ZEFR::kConsentValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), size),
            ERROR_SUCCESS);
    }
    // Stored under the same name but as REG_DWORD: the right digit in the wrong type, which shows
    // that the reader looks at the type.
    void setNumber(DWORD number) {
        velmor::lumo::osdep::UniqueRegKey key = open();
        ASSERT_TRUE(static_cast<bool>(key));
        ASSERT_EQ(RegSetValueExW(key.get(), ZEFR::kConsentValueName, 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&number), sizeof(number)),
                  ERROR_SUCCESS);
    }
    void remove() {
        velmor::lumo::osdep::UniqueRegKey key = open();
        if (key) RegDeleteValueW(key.get(), ZEFR::kConsentValueName);
    }

private:
    // Creates the key when it is missing. KEY_SET_VALUE is enough both to write a value and to
    // delete one. A failure shows as an empty handle, which the setters assert on and remove()
    // passes over. Writing under HKEY_LOCAL_MACHINE normally takes an elevated process.
    static velmor::lumo::osdep::UniqueRegKey open() {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key,
                        nullptr);
        return velmor::lumo::osdep::UniqueRegKey(key);
    }
};

TEST(MachineConsent, IsReadFromTheLibrarysKeyAsOneCharacter) {
    MachineConsentValue value;
    const struct {
        const wchar_t* text;  // null: a number
        ZEFR::ConsentAnswer answer;
    } cases[] = {
        {L"1", ZEFR::ConsentAnswer::Given}, {L"0", ZEFR::ConsentAnswer::Refused}, {L"", ZEFR::ConsentAnswer::None},
        {L"11", ZEFR::ConsentAnswer::None}, {L"yes", ZEFR::ConsentAnswer::None},  {nullptr, ZEFR::ConsentAnswer::None},
    };
    EXPECT_EQ(ZEFR::machineConsent().answer, ZEFR::ConsentAnswer::None);
    for (const auto& c : cases) {
        if (c.text != nullptr) {
            value.setText(c.text);
        } else {
            value.setNumber(1);
        }
        EXPECT_EQ(ZEFR::machineConsent().answer, c.answer) << (c.text ? ZEFR::toUtf8(c.text) : "REG_DWORD 1");
    }
}

class MachineConsentUpload : public ::testing::Test {
protected:
    // Runs zefr-upload.exe for at most 120000 ms. The runs of one test share a state folder. A
    // timeout is recorded but does not stop the test.
    zefr_test::ChildResult upload(const std::wstring& url, const std::wstring& dump) {
        auto result = zefr_test::runChildWithArgumentText(
            zefr_test::programBesideThisOne(L"zefr-upload.exe"),
            L"--state-folder \"" + folder_.file(L"state") + L"\" --url " + url + L" \"" + dump + L"\"", 120000);
        EXPECT_FALSE(result.timedOut) << result.describe();
        return result;
    }

    // GoogleTest makes a new fixture for each test, so each starts without the value. Declared
    // first, it is destroyed last, after the folder and the receiver.
    MachineConsentValue value_;
    Receiver receiver_;
    zefr_test::TemporaryDirectory folder_;
};

TEST_F(MachineConsentUpload, GivenByTheMachineSendsWhatWaitedOnce) {
    const std::string token = Receiver::newToken();
    const std::wstring url = receiver_.url(token, "200");
    const std::wstring dump = uploadtest::writeReportDump(folder_.path(), ZEFR_CONTEXT_CONSENT_REQUIRED);
    value_.setText(L"yes");
    auto result = upload(url, dump);
    EXPECT_EQ(result.exitCode, 1u) << result.describe();
    EXPECT_NE(result.output.find(": waiting for consent: "), std::string::npos) << result.output;
    EXPECT_TRUE(receiver_.requests(token).empty());

    value_.setText(L"1");
    result = upload(url, dump);
    EXPECT_EQ(result.exitCode, 0u) << result.describe();
    // A third run, with consent still given, must find the dump recorded as sent; both counts of 1
    // below show that it made no second request.
    result = upload(url, dump);
    EXPECT_NE(result.output.find(": already sent, event "), std::string::npos) << result.output;
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
    EXPECT_EQ(receiver_.accepted(token).size(), 1u);
}

TEST_F(MachineConsentUpload, RefusedByTheMachineHoldsEvenADumpTheUserConsentedTo) {
    const std::string token = Receiver::newToken();
    // The dump itself records the user's consent, so it is the machine's later refusal that must
    // hold it back.
    const std::wstring dump =
        uploadtest::writeReportDump(folder_.path(), ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_GIVEN);
    value_.setText(L"0");
    const auto held = upload(receiver_.url(token, "200"), dump);
    EXPECT_EQ(held.exitCode, 1u) << held.describe();
    EXPECT_NE(held.output.find(": waiting for consent: consent refused by the machine's UploadConsent value"),
              std::string::npos)
        << held.output;
    // Held is not failed: the state stays waiting and the dump stays on disk, so a later answer
    // can still send it.
    EXPECT_EQ(ZEFR::readUploadState(dump)->status, ZEFR::UploadStatus::WaitingForConsent);
    EXPECT_TRUE(zefr_test::fileExists(dump));
    // A dump whose host asked no consent is not the machine value's business.
    const std::wstring unasked = uploadtest::writeReportDump(folder_.path(), 0);
    // Sent under the same token, so the single request counted next is this one and the held dump
    // made none.
    EXPECT_EQ(upload(receiver_.url(token, "200"), unasked).exitCode, 0u);
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
}

// The queue looks at the machine's answer again while a dump waits, and
// sends it once consent is given there.
TEST_F(MachineConsentUpload, TheQueueSendsWhatWaitedOnceTheMachineGivesConsent) {
    const std::string token = Receiver::newToken();
    const std::wstring dump = uploadtest::writeReportDump(folder_.path(), ZEFR_CONTEXT_CONSENT_REQUIRED);
    // The uploader may log from another thread while the test reads, so both sides take the lock.
    // The lock and the log are declared before the uploader and so outlive it, as its callback
    // refers to them.
    std::mutex logLock;
    std::vector<std::string> log;
    ZEFR::UploadOptions options;
    options.url = *ZEFR::UploadUrl::parse(receiver_.url(token, "200"));
    options.consentRecheckMs = 100;
    options.backoffBaseMs = 50;
    options.backoffCapMs = 400;
    options.log = [&](ZEFR::UploadLogKind, const std::string& line) {
        std::lock_guard<std::mutex> hold(logLock);
        log.push_back(line);
    };
    auto logged = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(logLock);
        for (const std::string& line : log) {
            if (line.find(what) != std::string::npos) return true;
        }
        return false;
    };
    // Looks every 20 ms for up to 60 s. The whole log is searched, so a line written before the
    // wait began counts too.
    auto waitFor = [&](const std::string& what) {
        for (const ULONGLONG end = GetTickCount64() + 60000; GetTickCount64() < end; Sleep(20)) {
            if (logged(what)) return true;
        }
        return false;
    };
    ZEFR::DumpUploader uploader(options);
    uploader.queue(dump);
    ASSERT_TRUE(waitFor("upload-waiting-for-consent ")) << "awaited: the dump judged to wait";
    EXPECT_TRUE(receiver_.requests(token).empty());
    // Set only after the dump was judged to wait; set earlier, the dump could go at the first look
    // and the recheck would stay untested.
    value_.setText(L"1");
    ASSERT_TRUE(waitFor("upload-sent ")) << "awaited: the dump sent once the machine gave consent";
    // The counts and the saved state are read only once the uploader is idle, not on the strength
    // of the log line alone.
    ASSERT_TRUE(uploader.waitUntilIdle(60000));
    EXPECT_EQ(uploader.queuedCount(), 0u);
    EXPECT_EQ(receiver_.requests(token).size(), 1u);
    EXPECT_EQ(ZEFR::readUploadState(dump)->status, ZEFR::UploadStatus::Sent);
}

}  // namespace
