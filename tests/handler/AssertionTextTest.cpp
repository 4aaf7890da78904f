/*
 * Checks that copyAssertionText() puts at most 127 characters and a terminator into a 128-element
 * field, cutting longer texts and writing L"(null)" for a null pointer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "handler/AssertionText.h"

TEST(AssertionText, FieldsHoldAtMost127CharactersAndMissingTextsReadNull) {
    struct Case {
        const wchar_t* text;
        std::wstring expected;
    };
    const std::wstring exact(127, L'e');
    const std::wstring longer(300, L'l');
    const Case cases[] = {
        {nullptr, L"(null)"},
        {L"", L""},
        {L"wcscpy_s(buffer, 2, nullptr)", L"wcscpy_s(buffer, 2, nullptr)"},
        {exact.c_str(), exact},
        {longer.c_str(), std::wstring(127, L'l')},
    };
    for (const Case& c : cases) {
        wchar_t field[128];
        // Filled with a marker first, so a terminator found later must come from the call.
        std::fill(field, field + 128, L'#');
        ZEFR::copyAssertionText(field, c.text);
        EXPECT_EQ(c.expected, std::wstring(field));
        EXPECT_EQ(L'\0', field[c.expected.length()]);
    }
}
