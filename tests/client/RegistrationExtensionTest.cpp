// The client's type-9 message: sent once, right after the registration and
// its type-8 message, to a server of level 8 or more, and to none below;
// the host's own type 9 follows the same rule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestPeer.h"
#include "client/CrashServerClient.h"
#include "common/PipeProtocol.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using velmor::lumo::String;
using ZEFR::CrashServerClient;
using ZEFR::RegistrationExtensionPayload;

const UUID ClientId = {0x0a0b0c0d, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Copies the first four bytes of a recorded message as its type. A message shorter than that, an
// empty one included, gives 0 instead of a read past its end.
uint32_t typeOf(const std::vector<unsigned char>& message) {
    uint32_t type = 0;
    if (message.size() >= 4) std::memcpy(&type, message.data(), 4);
    return type;
}

TEST(RegistrationExtension, GoesRightAfterTheRecordToALevel8ServerAndToNoneBelow) {
    RegistrationExtensionPayload extension = {};
    extension.size = sizeof(extension);
    extension.version = ZEFR::RegistrationExtensionVersion;
    extension.contextAddress = 0x123450000ull;
    extension.contextSize = 59088;
    extension.contextVersion = 1;
    auto record = std::make_unique<ZEFR_APPLICATION_INFORMATION>();
    std::memset(record.get(), 0, sizeof(*record));
    std::wcscpy(record->text32, L"extension host");

    // Levels 7 and 8 are the two sides of the limit. The flag covers both type 9 messages, the
    // client's own and the one the host sends by hand.
    struct Case {
        int level;
        bool extensionSent;
    } cases[] = {{6, false}, {7, false}, {8, true}, {9, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // A new pipe name, directory and peer for each level keep the cases apart, so the record
        // numbers below start again at 1.
        const std::wstring master = privatePipeName(L"master");
        zefr_test::TemporaryDirectory dumps;
        TestPeer peer({master}, {L"--level", std::to_wstring(c.level)});
        CrashServerClient client(String(master.c_str()), String(privatePipeName(L"messages").c_str()), 0, ClientId,
                                 String((dumps.path() + L"\\handler").c_str()), nullptr);
        // Set before connecting, because the client sends the extension as part of registering.
        client.setRegistrationExtension(extension);
        ASSERT_TRUE(client.connectAndRegister(record.get()));
        // The host's own type 9 follows the level's rule too.
        EXPECT_EQ(client.sendMessage(ZEFR::RegistrationExtensionMessage, &extension), 1u);
        // A message that always goes, to see where the order ends.
        unsigned char data[20] = {9};
        ASSERT_EQ(client.sendMessage(ZEFR::HostDataMessage, data), 1u);

        // The last number in a record's name is its place in the order of arrival. At level 7 the
        // records are type 8, host data; at level 8 they are type 8, the client's type 9, the
        // host's type 9, host data.
        std::vector<unsigned char> first = peer.waitForRecord(L"message-1-1.bin");
        EXPECT_EQ(typeOf(first), ZEFR::ApplicationInfoMessage);
        std::vector<unsigned char> second = peer.waitForRecord(L"message-1-2.bin");
        if (!c.extensionSent) {
            EXPECT_EQ(typeOf(second), ZEFR::HostDataMessage);
            // Host data was sent last and is already here as the second record, so a type 9
            // message that had gone out would have taken that place. The send above still returned
            // 1, so its result alone does not show that the message was held back.
            EXPECT_FALSE(peer.hasRecord(L"message-1-3.bin"));
            continue;
        }
        // Fatal on a mismatch, since the comparison below reads the header and the whole extension
        // from this buffer.
        ASSERT_EQ(second.size(), ZEFR::LargeWireSize);
        EXPECT_EQ(typeOf(second), ZEFR::RegistrationExtensionMessage);
        EXPECT_EQ(std::memcmp(second.data() + ZEFR::PipeMessageHeaderSize, &extension, sizeof(extension)), 0);
        // The message has a fixed size larger than its content, and the rest must arrive as zeros.
        for (size_t i = ZEFR::PipeMessageHeaderSize + sizeof(extension); i < second.size(); ++i)
            ASSERT_EQ(second[i], 0u) << i;
        EXPECT_EQ(typeOf(peer.waitForRecord(L"message-1-3.bin")), ZEFR::RegistrationExtensionMessage);
        EXPECT_EQ(typeOf(peer.waitForRecord(L"message-1-4.bin")), ZEFR::HostDataMessage);
    }
}

TEST(RegistrationExtension, AClientWithoutOneSendsNone) {
    const std::wstring master = privatePipeName(L"master");
    zefr_test::TemporaryDirectory dumps;
    // Level 8 would allow the extension, so only its absence from the client can keep it from
    // being sent.
    TestPeer peer({master}, {L"--level", L"8"});
    CrashServerClient client(String(master.c_str()), String(privatePipeName(L"messages").c_str()), 0, ClientId,
                             String((dumps.path() + L"\\handler").c_str()), nullptr);
    // Without a record there is no type 8 message either, which makes host data the very first
    // record.
    ASSERT_TRUE(client.connectAndRegister(nullptr));
    unsigned char data[20] = {1};
    ASSERT_EQ(client.sendMessage(ZEFR::HostDataMessage, data), 1u);
    EXPECT_EQ(typeOf(peer.waitForRecord(L"message-1-1.bin")), ZEFR::HostDataMessage);
}

}  // namespace
