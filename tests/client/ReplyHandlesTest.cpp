// What a client does with a registration reply beyond its first checks: the
// handles that the pipe's own server made in this process are closed on
// every failure after the transaction (a host that outlives its server
// tries again every second), a reply that claims another server's process
// id has its values left alone (they may be this process's own handles), and
// the reply's word on where the server placed the dumps is read only from
// the pipe's own server.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "FakeRegistrar.h"
#include "TestPeer.h"
#include "client/CrashServerClient.h"
#include "client/PlacedDumpDirectory.h"
#include "common/PipeProtocol.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"

using velmor::lumo::String;
using velmor::lumo::osdep::UniqueHandle;
using ZEFR::CrashServerClient;
using ZEFR::RegistrationHandleCount;

namespace {

constexpr DWORD ServedBound = 30000;

const UUID TestClientId = {0x0a0b0c0d, 0x0e0f, 0x1011, {0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}};

bool noMessages(uint32_t, const void*) { return true; }

std::unique_ptr<CrashServerClient> clientOf(const std::wstring& master, const std::wstring& directory) {
    return std::unique_ptr<CrashServerClient>(
        new CrashServerClient(String(master.c_str()), String(privatePipeName(L"messages").c_str()), 0, TestClientId,
                              String(directory.c_str()), &noMessages));
}

bool isOpen(uint64_t value) {
    DWORD flags = 0;
    return value != 0 && GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), &flags);
}

std::string text(const String& value) { return zefr_test::narrowText(std::wstring(value.text(), value.length())); }

}  // namespace

// Each reply that fails after the transaction, from the pipe's own server:
// every handle it gave is closed once the client is gone, and the
// registrar's own events are untouched.
TEST(ClientReplyHandles, AreClosedOnEveryFailureAfterTheTransaction) {
    struct Case {
        const char* name;
        FakeReply reply;
        bool registers;
    };
    std::vector<Case> cases;
    cases.push_back({"one handle is 0", FakeReply(), false});
    cases.back().reply.zeroHandle = ZEFR::MessageAcknowledgedEventHandle;
    cases.push_back({"wrong tag", FakeReply(), false});
    cases.back().reply.tag = 7;
    cases.push_back({"the acknowledgement cannot be written", FakeReply(), false});
    cases.back().reply.readAcknowledgement = false;
    cases.push_back({"registered, then destroyed", FakeReply(), true});

    zefr_test::TemporaryDirectory dumps;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring master = privatePipeName(L"master");
        FakeRegistrar registrar(master, c.reply);
        ASSERT_TRUE(registrar.listening());
        {
            auto client = clientOf(master, dumps / L"handler");
            EXPECT_EQ(client->connectAndRegister(nullptr), c.registers);
            ASSERT_TRUE(registrar.waitServed(ServedBound));
        }
        for (size_t role = 0; role < RegistrationHandleCount; ++role) {
            if (role == c.reply.zeroHandle) continue;
            EXPECT_NE(registrar.given()[role], 0u) << "role " << role;
            EXPECT_FALSE(registrar.stillGiven(role)) << "role " << role << " was left open";
        }
    }
}

// A reply whose process id is not the pipe's server's: whatever it holds is
// no handle that the client may close, even when the values are handles of
// this process (here the test's own events).
TEST(ClientReplyHandles, AreLeftAloneWhenTheReplyIsNotFromThePipesServer) {
    std::array<UniqueHandle, RegistrationHandleCount> own;
    FakeReply reply;
    reply.ownProcessId = false;
    reply.madeUpHandles = true;
    for (size_t role = 0; role < RegistrationHandleCount; ++role) {
        own[role].reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(own[role]);
        reply.madeUp[role] = reinterpret_cast<uintptr_t>(own[role].get());
    }
    zefr_test::TemporaryDirectory dumps;
    const std::wstring master = privatePipeName(L"master");
    FakeRegistrar registrar(master, reply);
    ASSERT_TRUE(registrar.listening());
    {
        auto client = clientOf(master, dumps / L"handler");
        EXPECT_FALSE(client->connectAndRegister(nullptr));
        EXPECT_EQ(client->serverProcessId(), 0u);
        ASSERT_TRUE(registrar.waitServed(ServedBound));
    }
    for (size_t role = 0; role < RegistrationHandleCount; ++role) {
        EXPECT_TRUE(isOpen(reply.madeUp[role])) << "role " << role << " was closed";
        EXPECT_TRUE(SetEvent(own[role].get())) << "role " << role;
    }
}

// Where the client says its dumps go, by the reply's word: its own
// directory, or the server's folder of this user below a dump root.
TEST(ClientReplyHandles, TheReplyTellsWhereTheDumpsGo) {
    String sid;
    ASSERT_TRUE(ZEFR::processUserSidText(sid));
    const std::wstring own(sid.text(), sid.length());
    zefr_test::TemporaryDirectory dumps;
    const std::wstring directory = dumps / L"app\\0a0b0c0d-0e0f-1011-1213-141516171819";
    size_t rootNames = 0;  // the names of the temporary directory below its drive
    for (size_t i = 3; i <= dumps.path().size(); ++i)
        if (i == dumps.path().size() || dumps.path()[i] == L'\\') ++rootNames;
    ASSERT_LE(rootNames, ZEFR::DumpRootNamesMask);
    struct Case {
        const char* name;
        uint32_t word;
        bool ownProcessId;
        std::wstring placed;  // empty: none, the client names its own directory
    };
    const Case cases[] = {
        {"an older server", 0, true, L""},
        {"the dumps in this user's folder", ZEFR::DumpsInUserFolder | static_cast<uint32_t>(rootNames), true,
         dumps.path() + L"\\" + own + L"\\app\\0a0b0c0d-0e0f-1011-1213-141516171819"},
        {"a bit this client does not know", 0x00100000u | ZEFR::DumpsInUserFolder | 1, true, L""},
        {"more names than the directory has", ZEFR::DumpsInUserFolder | 200, true, L""},
        {"from a reply of another process id", ZEFR::DumpsInUserFolder | 1, false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring master = privatePipeName(L"master");
        FakeReply reply;
        reply.dumpPlacement = c.word;
        reply.ownProcessId = c.ownProcessId;
        FakeRegistrar registrar(master, reply);
        ASSERT_TRUE(registrar.listening());
        auto client = clientOf(master, directory);
        EXPECT_EQ(client->connectAndRegister(nullptr), c.ownProcessId);
        EXPECT_EQ(text(client->placedDumpDirectory()), zefr_test::narrowText(c.placed));
    }
}

// The same rule as a function of its texts.
TEST(PlacedDumpDirectory, InsertsTheUserAfterTheRootsNames) {
    const String sid(L"S-1-5-21-1-2-3-1001");
    struct Case {
        uint32_t word;
        const wchar_t* directory;
        const wchar_t* placed;  // null: none
    };
    const uint32_t inFolder = ZEFR::DumpsInUserFolder;
    const Case cases[] = {
        {0, L"C:\\dumps\\app\\id", nullptr},
        {inFolder | 1, L"C:\\dumps\\app\\id", L"C:\\dumps\\S-1-5-21-1-2-3-1001\\app\\id"},
        {inFolder | 0, L"D:\\app\\id", L"D:\\S-1-5-21-1-2-3-1001\\app\\id"},
        {inFolder | 2, L"C:\\a\\b\\c", L"C:\\a\\b\\S-1-5-21-1-2-3-1001\\c"},
        {inFolder | 3, L"C:\\a\\b\\c", L"C:\\a\\b\\c\\S-1-5-21-1-2-3-1001"},
        // As the server reads the text: repeated and forward separators are one.
        {inFolder | 1, L"C:\\\\dumps//app", L"C:\\\\dumps\\S-1-5-21-1-2-3-1001//app"},
        {inFolder | 4, L"C:\\a\\b\\c", nullptr},
        {inFolder | 1, L"\\\\server\\share\\app", nullptr},
        {inFolder | 1 | 0x100, L"C:\\dumps\\app", nullptr},
        {1, L"C:\\dumps\\app", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zefr_test::narrowText(c.directory));
        String placed(L"left over");
        EXPECT_EQ(ZEFR::placedDumpDirectory(c.word, String(c.directory), sid, placed), c.placed != nullptr);
        EXPECT_EQ(text(placed), c.placed ? zefr_test::narrowText(c.placed) : std::string());
    }
}
