// These tests change a machine-wide registry value; they restore it and never
// run alongside each other.
#include "interface/FullDumpSetting.h"
#include "tests/interface/InterfaceFixture.h"

using namespace zefr_test;

namespace {

const wchar_t Key[] = L"Software\\Velmor\\Common\\Services\\VelmorErrorReporting";
const wchar_t Value[] = L"GenerateFullDumps";

// Saves the value as it was and puts it back afterwards.
class FullDumpSetting : public InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        // Opens the key, or creates it if absent. The 32-bit view is named outright so that 32-bit
        // and 64-bit builds change the same value. Writing under HKEY_LOCAL_MACHINE usually needs
        // administrator rights.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, Key, 0, nullptr, 0,
                                                 KEY_READ | KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key_, nullptr));
        DWORD size = sizeof(saved_);
        hadValue_ = RegQueryValueExW(key_, Value, nullptr, &savedType_, saved_, &size) == ERROR_SUCCESS;
        savedSize_ = size;
    }
    void TearDown() override {
        // The type is restored along with the bytes, as a test may have replaced a text with a
        // number. A value that didn't exist before is deleted again.
        if (hadValue_)
            RegSetValueExW(key_, Value, 0, savedType_, saved_, savedSize_);
        else
            RegDeleteValueW(key_, Value);
        RegCloseKey(key_);
        InterfaceTest::TearDown();
    }
    void setText(const wchar_t* text) {
        // The size is in bytes and includes the terminator: "1" takes 4 bytes.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, Value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                                static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t))));
    }

    HKEY key_ = nullptr;
    bool hadValue_ = false;
    DWORD savedType_ = 0;
    BYTE saved_[256] = {};
    DWORD savedSize_ = 0;
};

}  // namespace

TEST_F(FullDumpSetting, TextOneTurnsOnFullDumpsForNewHandlers) {
    setText(L"1");
    EXPECT_TRUE(ZEFR::fullDumpSettingIsOn());
    ASSERT_EQ(S_OK, initialize(0x7));
    // The setting adds 0x20 to the requested 0x7.
    EXPECT_EQ(0x27u, zefr_getActiveHandlerOptions());
    EXPECT_EQ(7u, active()->dumpType());
}

TEST_F(FullDumpSetting, OtherValuesLeaveItOff) {
    // Only the exact text "1" counts, so a longer text or a trailing space leaves the setting off.
    for (const wchar_t* text : {L"0", L"11", L"true", L"", L"1 "}) {
        setText(text);
        EXPECT_FALSE(ZEFR::fullDumpSettingIsOn()) << "text '" << std::string(text, text + wcslen(text)) << "'";
    }
    DWORD one = 1;
    // A number 1 is also 4 bytes long, like the text "1", but isn't accepted in its place.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, Value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
    EXPECT_FALSE(ZEFR::fullDumpSettingIsOn()) << "number 1";
    ASSERT_EQ(S_OK, initialize(0x7));
    EXPECT_EQ(0x7u, zefr_getActiveHandlerOptions());
    EXPECT_EQ(0u, active()->dumpType());
    RegDeleteValueW(key_, Value);
    EXPECT_FALSE(ZEFR::fullDumpSettingIsOn()) << "no value";
}

TEST_F(FullDumpSetting, ReadAgainForEveryHandler) {
    RegDeleteValueW(key_, Value);
    ASSERT_EQ(S_OK, initialize(0x7));
    EXPECT_EQ(0x7u, zefr_getActiveHandlerOptions());
    // The setting is read when a handler is made, so the first one has to go before the new value
    // can show.
    zefr_cleanup();
    setText(L"1");
    ASSERT_EQ(S_OK, initialize(0x7));
    EXPECT_EQ(0x27u, zefr_getActiveHandlerOptions());
}
