/*
 * Checks the byte layout of pipe messages and the narrowing of a full application record into the
 * short one. The message tests fill a message through its setters, copy its wire bytes with
 * wireImage, and compare type and payload at fixed offsets, for the small message and for the
 * large one seen through a PipeMessage reference. The narrowing tests build a zeroed full record,
 * run narrowApplicationInfo on a destination prefilled with 0xEE, then read the result by raw byte
 * offset, so a shifted field fails even if its name still matches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/PipeMessage.h"
#include "client/ShortApplicationInfo.h"

namespace {

using ZEFR::LargePipeMessage;
using ZEFR::PipeMessage;

std::vector<unsigned char> wireImage(PipeMessage& message) {
    const unsigned char* wire = static_cast<const unsigned char*>(message.wireBuffer());
    return std::vector<unsigned char>(wire, wire + message.wireSize());
}

// True as well when from is at or past the end, so a pass says nothing about the length; sizes
// need their own check.
bool zeroFrom(const std::vector<unsigned char>& bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Values repeat after 256 bytes and start 1, 8, 15. A zero turns up first at index 73 (73 * 7 + 1
// = 512), but the bytes at 20, 272 and 520 are 141, 113 and 57, so a setter that copies one byte
// too many fails the zero check behind its payload.
std::vector<unsigned char> pattern(size_t size) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    return bytes;
}

}  // namespace

TEST(PipeMessage, NewMessagesAreTypeZeroWithZeroPayloadAtTheirWireSizes) {
    PipeMessage small;
    std::unique_ptr<LargePipeMessage> large(new LargePipeMessage);
    EXPECT_EQ(1048u, small.wireSize());
    EXPECT_EQ(21576u, large->wireSize());
    // wireImage takes a PipeMessage reference, so the large size must come back through the base
    // too, or the copy would stop after 1048 bytes.
    EXPECT_EQ(21576u, static_cast<PipeMessage&>(*large).wireSize());
    for (PipeMessage* message : {&small, static_cast<PipeMessage*>(large.get())}) {
        EXPECT_EQ(0u, message->messageType());
        EXPECT_TRUE(zeroFrom(wireImage(*message), 0));
        EXPECT_EQ(static_cast<unsigned char*>(message->wireBuffer()) + 8, message->payloadBuffer());
    }
}

TEST(PipeMessage, TypeIsTheFirstFourBytesOfTheWireImage) {
    PipeMessage message;
    message.setMessageType(0x04030201);
    std::vector<unsigned char> wire = wireImage(message);
    // Little-endian order puts the lowest byte, 0x01, first. The zero check from offset 4 also
    // covers the second half of the 8 bytes before the payload.
    EXPECT_EQ(0x01, wire[0]);
    EXPECT_EQ(0x04, wire[3]);
    EXPECT_TRUE(zeroFrom(wire, 4));
    EXPECT_EQ(0x04030201u, message.messageType());
}

// Each setter copies exactly its size to payload offset 0 and leaves the rest zero.
TEST(PipeMessage, SettersCopyTheirSizeToThePayloadStart) {
    struct Case {
        const char* name;
        size_t size;
        void (*set)(PipeMessage&, const void*);
    };
    const Case cases[] = {
        {"short payload", 20, [](PipeMessage& m, const void* d) { m.setShortPayload(d); }},
        {"text", 520, [](PipeMessage& m, const void* d) { m.setText(d); }},
        {"dump request", 272, [](PipeMessage& m, const void* d) { m.setDumpRequestInfo(d); }},
    };
    // As long as the largest payload (21576 - 8), so a setter that reads more than its size still
    // stays inside this buffer and shows up as a failed comparison.
    std::vector<unsigned char> source = pattern(21568);
    for (const Case& c : cases) {
        PipeMessage small;
        std::unique_ptr<LargePipeMessage> large(new LargePipeMessage);
        for (PipeMessage* message : {&small, static_cast<PipeMessage*>(large.get())}) {
            c.set(*message, source.data());
            std::vector<unsigned char> wire = wireImage(*message);
            EXPECT_EQ(0, std::memcmp(wire.data() + 8, source.data(), c.size)) << c.name;
            EXPECT_TRUE(zeroFrom(wire, 8 + c.size)) << c.name;
        }
    }
}

TEST(PipeMessage, LargeMessageCarriesTheWholeApplicationRecord) {
    std::vector<unsigned char> source = pattern(21568);
    std::unique_ptr<LargePipeMessage> message(new LargePipeMessage);
    message->setMessageType(8);
    message->setApplicationInfo(source.data());
    std::vector<unsigned char> wire = wireImage(*message);
    ASSERT_EQ(21576u, wire.size());
    EXPECT_EQ(0, std::memcmp(wire.data() + 8, source.data(), source.size()));
    // Looked at after the payload copy, which must leave the type in front of it intact.
    EXPECT_EQ(8, wire[0]);
}

namespace {

using Full = ZEFR_APPLICATION_INFORMATION;
using Short = ZEFR_APPLICATION_INFORMATION_SHORT;

// Offsets are in bytes, lengths in two-byte characters: text32 spans 32 + 260 * 2 = 552, where the
// next text begins.
struct NarrowedField {
    const char* name;
    size_t fullOffset;
    size_t fullCharacters;
    size_t shortOffset;
    size_t keptCharacters;  // at most, before the terminator
};

const NarrowedField narrowedFields[] = {
    {"text32", 32, 260, 32, 259},         {"text552", 552, 1024, 552, 31},      {"text2600", 2600, 1024, 616, 31},
    {"text4648", 4648, 1024, 680, 31},    {"text6696", 6696, 1024, 744, 31},    {"text8744", 8744, 1024, 808, 25},
    {"text10792", 10792, 1024, 872, 31},  {"text12850", 12850, 2048, 946, 259}, {"text16946", 16946, 1024, 1466, 31},
    {"text18994", 18994, 260, 1530, 259}, {"text19514", 19514, 1024, 2050, 31},
};

// The offset is added to a byte pointer before the cast; added to a wchar_t pointer it would count
// double.
wchar_t* at(void* record, size_t offset) {
    return reinterpret_cast<wchar_t*>(static_cast<unsigned char*>(record) + offset);
}

}  // namespace

// Every text field filled to its end, without a terminator: each short field
// gets its capacity less one (25 at offset 808), terminated, nothing of the
// neighbouring fields, and zeros after it.
TEST(NarrowApplicationInfo, TextsAreCutToTheirShortFieldsAndTerminated) {
    std::unique_ptr<Full> full(new Full);
    std::memset(full.get(), 0, sizeof(Full));
    for (const NarrowedField& field : narrowedFields) {
        wchar_t* text = at(full.get(), field.fullOffset);
        for (size_t i = 0; i < field.fullCharacters; ++i)
            text[i] = static_cast<wchar_t>(L'A' + (i + field.fullOffset) % 26);
    }
    Short narrowed;
    // Nonzero fill makes the zero checks below depend on narrowApplicationInfo writing those bytes
    // itself.
    std::memset(&narrowed, 0xEE, sizeof(narrowed));
    ZEFR::narrowApplicationInfo(*full, narrowed);
    for (const NarrowedField& field : narrowedFields) {
        const wchar_t* text = at(&narrowed, field.shortOffset);
        // Built with an explicit count because the source has no terminator, while the narrowed
        // text is read up to its own; a missing one would make that string longer than expected.
        std::wstring expected(at(full.get(), field.fullOffset), field.keptCharacters);
        EXPECT_EQ(expected, std::wstring(text)) << field.name;
    }
    // Bytes behind each terminator up to the next field are zero.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&narrowed);
    // The 25 characters end at byte 858 and the terminator at 860, so this is the first byte
    // behind it; 870 belongs to the last character before the next text at 872.
    EXPECT_EQ(0, bytes[808 + 25 * 2 + 2]);
    EXPECT_EQ(0, bytes[870]);
    EXPECT_EQ(0, bytes[2114]);
}

TEST(NarrowApplicationInfo, ShortTextsAndNumbersArriveAsTheyAre) {
    std::unique_ptr<Full> full(new Full);
    std::memset(full.get(), 0, sizeof(Full));
    for (int i = 0; i < 16; ++i) full->block0[i] = static_cast<uint8_t>(0xA0 + i);
    full->value16 = 0x11223344;
    // Set to nonzero, like zero12849 and zero21562 below, so that copying any of them across would
    // break the zero checks at 20, 945 and 2114 to 2119.
    full->zero20 = 0xFFFFFFFF;
    full->value24 = 0x0102030405060708ull;
    full->value12840 = 0x8877665544332211ull;
    full->byte12848 = 0x5A;
    full->zero12849 = 0xEE;
    std::memset(full->zero21562, 0xCC, sizeof(full->zero21562));
    std::wcscpy(full->text8744, L"1.2.3");
    std::wcscpy(full->text12850, L"C:\\Program Files\\App\\app.exe");

    Short narrowed;
    std::memset(&narrowed, 0xEE, sizeof(narrowed));
    ZEFR::narrowApplicationInfo(*full, narrowed);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&narrowed);
    EXPECT_EQ(0, std::memcmp(bytes, full->block0, 16));
    EXPECT_EQ(0x44, bytes[16]);
    EXPECT_EQ(0, bytes[20]);  // reserved stays zero
    EXPECT_EQ(0x08, bytes[24]);
    // value12840 lands at 936, right after the text at 872 with its 32 characters; its low byte
    // comes first.
    EXPECT_EQ(0x11, bytes[936]);
    EXPECT_EQ(0x5A, bytes[944]);
    EXPECT_EQ(0, bytes[945]);
    EXPECT_EQ(std::wstring(L"1.2.3"), std::wstring(at(&narrowed, 808)));
    EXPECT_EQ(std::wstring(L"C:\\Program Files\\App\\app.exe"), std::wstring(at(&narrowed, 946)));
    for (size_t i = 2114; i < 2120; ++i) EXPECT_EQ(0, bytes[i]) << i;
    EXPECT_EQ(0, bytes[32]);  // an empty text stays empty
}
