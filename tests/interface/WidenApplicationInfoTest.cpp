/*
 * Checks the conversion of the short application record into the full one: texts arrive in fields
 * of equal or greater length, numbers keep their values, and the rest of the target becomes zero.
 * A table of offsets drives the text tests, and two helpers turn a row into a pointer into either
 * record, so one loop covers all the fields. The target is filled with 0xAB beforehand, which
 * makes a byte that the conversion skipped visible.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "interface/widenApplicationInfo.h"

namespace {

using Short = ZEFR_APPLICATION_INFORMATION_SHORT;
using Full = ZEFR_APPLICATION_INFORMATION;

// Every text field of the short form with the full field it widens into.
struct TextField {
    const char* name;
    // Offsets count bytes from the start of the record, lengths count wchar_t with the terminator
    // included. For text32 that gives 32 + 260 * 2 = 552, where the next field starts.
    size_t shortOffset;
    size_t shortCharacters;
    size_t fullOffset;
    size_t fullCharacters;
};

// text32 and text18994 have the same length on both sides, so they are the two that can lose a
// character; the others have room to spare.
const TextField textFields[] = {
    {"text32", 32, 260, 32, 260},         {"text552", 552, 32, 552, 1024},      {"text2600", 616, 32, 2600, 1024},
    {"text4648", 680, 32, 4648, 1024},    {"text6696", 744, 32, 6696, 1024},    {"text8744", 808, 32, 8744, 1024},
    {"text10792", 872, 32, 10792, 1024},  {"text12850", 946, 260, 12850, 2048}, {"text16946", 1466, 32, 16946, 1024},
    {"text18994", 1530, 260, 18994, 260}, {"text19514", 2050, 32, 19514, 1024},
};

wchar_t* shortText(Short& record, const TextField& field) {
    // The step through uint8_t makes the offset count bytes and not characters.
    return reinterpret_cast<wchar_t*>(reinterpret_cast<uint8_t*>(&record) + field.shortOffset);
}

const wchar_t* fullText(const Full& record, const TextField& field) {
    return reinterpret_cast<const wchar_t*>(reinterpret_cast<const uint8_t*>(&record) + field.fullOffset);
}

// A full record filled with a pattern, to show that the widening starts from zero.
std::unique_ptr<Full> dirtyFull() {
    std::unique_ptr<Full> full(new Full);
    std::memset(full.get(), 0xAB, sizeof(Full));
    return full;
}

bool allZero(const wchar_t* text, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (text[i] != L'\0') return false;
    }
    return true;
}

}  // namespace

TEST(WidenApplicationInfo, ShortTextArrivesFollowedByZeros) {
    for (const TextField& field : textFields) {
        Short record = {};
        std::wcscpy(shortText(record, field), L"abc");
        auto full = dirtyFull();
        ZEFR::widenApplicationInfo(record, *full);
        const wchar_t* text = fullText(*full, field);
        // This comparison stops at the first zero, so leftovers behind the terminator are found by
        // the next check alone.
        EXPECT_EQ(std::wstring(L"abc"), std::wstring(text)) << field.name;
        EXPECT_TRUE(allZero(text + 3, field.fullCharacters - 3)) << field.name;
    }
}

TEST(WidenApplicationInfo, TextFillingItsShortFieldUpToTheTerminator) {
    for (const TextField& field : textFields) {
        Short record = {};
        // The longest text that still ends inside its field: 259 characters for a length of 260,
        // 31 for 32.
        std::wstring text(field.shortCharacters - 1, L'x');
        std::wcscpy(shortText(record, field), text.c_str());
        auto full = dirtyFull();
        ZEFR::widenApplicationInfo(record, *full);
        EXPECT_EQ(text, std::wstring(fullText(*full, field))) << field.name;
    }
}

TEST(WidenApplicationInfo, UnterminatedShortTextIsCopiedWholeAndTerminated) {
    for (const TextField& field : textFields) {
        Short record = {};
        std::memset(&record, 0, sizeof(record));
        // Fill this field completely and the next bytes too, which must not be appended.
        for (const TextField& other : textFields) {
            wchar_t* text = shortText(record, other);
            // The field under test gets the alphabet over and over, so a lost or shifted character
            // shows. The others get Z, which turns up in the result if the copy runs on into the
            // next text.
            for (size_t i = 0; i < other.shortCharacters; ++i)
                text[i] = &other == &field ? L'a' + static_cast<wchar_t>(i % 26) : L'Z';
        }
        auto full = dirtyFull();
        ZEFR::widenApplicationInfo(record, *full);
        std::wstring arrived(fullText(*full, field));
        // Built with an explicit count because the source field has no terminator to stop at.
        std::wstring whole(shortText(record, field), field.shortCharacters);
        // From 32 to 1024 all 32 characters arrive; from 260 to 260 just 259 do.
        if (field.fullCharacters > field.shortCharacters) {
            EXPECT_EQ(whole, arrived) << field.name;
        } else {
            // A full field of the same size cannot hold all of them and the
            // terminator: the last character gives way.
            EXPECT_EQ(whole.substr(0, field.fullCharacters - 1), arrived) << field.name;
            EXPECT_EQ(259u, arrived.length()) << field.name;
        }
    }
}

TEST(WidenApplicationInfo, NumbersAndBytesKeepTheirValues) {
    Short record = {};
    for (int i = 0; i < 16; ++i) record.block0[i] = static_cast<uint8_t>(0xA0 + i);
    // All four bytes differ, so a swapped or shifted byte cannot go unnoticed.
    record.value16 = 0x11223344;
    record.zero20 = 0xFFFFFFFF;  // not carried: zero in the full form
    record.value24 = 0x0102030405060708ull;
    record.value12840 = 0x8877665544332211ull;
    record.byte12848 = 0x5A;
    // Non-zero on purpose, as is the tail below: both must come out as zero and not as copies.
    record.zero12849 = 0xEE;
    std::memset(record.zero21562, 0xCC, sizeof(record.zero21562));
    auto full = dirtyFull();
    ZEFR::widenApplicationInfo(record, *full);

    EXPECT_EQ(0, std::memcmp(record.block0, full->block0, 16));
    EXPECT_EQ(0x11223344u, full->value16);
    EXPECT_EQ(0u, full->zero20);
    EXPECT_EQ(0x0102030405060708ull, full->value24);
    EXPECT_EQ(0x8877665544332211ull, full->value12840);
    EXPECT_EQ(0x5A, full->byte12848);
    EXPECT_EQ(0, full->zero12849);
    for (uint8_t b : full->zero21562) EXPECT_EQ(0, b);
    // Reads the raw bytes as well, since comparing through the members would miss a shifted
    // layout. Numbers are little-endian, so 0x11223344 puts 0x44 at offset 16.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(full.get());
    EXPECT_EQ(0x44, bytes[16]);
    EXPECT_EQ(0x08, bytes[24]);
    EXPECT_EQ(0x11, bytes[12840]);
    EXPECT_EQ(0x5A, bytes[12848]);
}
