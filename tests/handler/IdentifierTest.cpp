/*
 * Checks the text form of identifiers, that new ones differ, and the pipe names built from them.
 * The tests turn the library's String into std::wstring through str, so that gtest compares and
 * prints the characters.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "handler/Identifier.h"

using velmor::lumo::String;

namespace {
std::wstring str(const String& text) { return std::wstring(text.text(), text.length()); }
}  // namespace

TEST(IdentifierText, FormatsFieldsInLowerCaseHex) {
    struct Case {
        UUID identifier;
        const wchar_t* text;
    };
    // The last case shows the zero padding: 0x1 becomes 00000001, and the bytes 0x4 and 0x5 become
    // 0405. The eight trailing bytes split into a group of two and a group of six.
    const Case cases[] = {
        {{0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
         L"0123abcd-4567-89ef-0123-456789abcdef"},
        {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, L"00000000-0000-0000-0000-000000000000"},
        {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         L"ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {{0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB}}, L"00000001-0002-0003-0405-060708090a0b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::wstring(c.text), str(ZEFR::identifierText(c.identifier)));
        // One more than the text length, for the terminating null that the comparison below relies
        // on.
        wchar_t buffer[ZEFR::IdentifierTextLength + 1];
        ZEFR::formatIdentifier(c.identifier, buffer);
        EXPECT_EQ(std::wstring(c.text), std::wstring(buffer));
    }
}

TEST(Identifier, EveryIdentifierIsNew) {
    UUID first = ZEFR::createIdentifier();
    UUID second = ZEFR::createIdentifier();
    UUID zero = {};
    // Comparing raw bytes works because a UUID has no padding: 4 + 2 + 2 + 8 is 16 bytes.
    EXPECT_NE(0, memcmp(&first, &second, sizeof(UUID)));
    EXPECT_NE(0, memcmp(&first, &zero, sizeof(UUID)));
}

TEST(PipeNames, MessagePipeIsNamedAfterTheIdentifier) {
    String text = ZEFR::identifierText({0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}});
    String name = ZEFR::messagePipeName(text);
    EXPECT_EQ(std::wstring(L"\\\\.\\pipe\\ZEFRCrashServices\\0123abcd-4567-89ef-0123-456789abcdef"), str(name));
    // 27 characters of prefix plus 36 of identifier.
    EXPECT_EQ(63u, name.length());
}

TEST(PipeNames, SessionMasterPipeCarriesTheSessionId) {
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    // The session id is appended in decimal, so session 1 gives a name ending in MasterPipe64_1.
    std::wstring expected = L"\\\\.\\pipe\\ZEFRCrashServices\\MasterPipe64_" + std::to_wstring(session);
    EXPECT_EQ(expected, str(ZEFR::sessionMasterPipeName()));
    EXPECT_EQ(std::wstring(L"\\\\.\\pipe\\ZEFRCrashServices\\MasterPipe64"), std::wstring(ZEFR::GlobalMasterPipeName));
}
