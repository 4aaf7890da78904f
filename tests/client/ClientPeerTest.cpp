// The client against the test peer on pipe names of its own: registration,
// messages, dump requests and server messages, byte for byte, and every
// fault of the server ending within its bound.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestPeer.h"
#include "client/CrashServerClient.h"
#include "common/PipeProtocol.h"
#include "client/ShortApplicationInfo.h"
#include "tests/peer/PeerRecord.h"
#include "tests/stack/StackProbe.h"
#include "tests/support/TemporaryDirectory.h"

using namespace zefr_test;

namespace {

using velmor::lumo::String;
using velmor::lumo::osdep::UniqueHandle;
using ZEFR::CrashServerClient;
using ZEFR::RegistrationMessage;

// Bounds are asserted with this much room on a loaded machine.
constexpr ULONGLONG Margin = 10000;

const UUID TestClientId = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

// Messages the client passed to its callback.
struct ServerMessages {
    std::mutex lock;
    std::vector<std::vector<unsigned char>> payloads;  // first 64 bytes of each
    std::vector<uint32_t> kinds;
    HANDLE arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

ServerMessages& serverMessages() {
    static ServerMessages messages;
    return messages;
}

bool recordServerMessage(uint32_t kind, const void* payload) {
    ServerMessages& messages = serverMessages();
    {
        std::lock_guard<std::mutex> guard(messages.lock);
        const auto* bytes = static_cast<const unsigned char*>(payload);
        messages.payloads.emplace_back(bytes, bytes + 64);
        messages.kinds.push_back(kind);
    }
    SetEvent(messages.arrived);
    return true;
}

// A client on private pipe names, and the directory its dumps go to.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> guard(serverMessages().lock);
        serverMessages().payloads.clear();
        serverMessages().kinds.clear();
    }

    std::unique_ptr<CrashServerClient> makeClient(uint32_t dumpType = 0, const std::wstring& directory = L"") {
        std::wstring dumpDirectory = directory.empty() ? dumps_.path() + L"\\handler" : directory;
        return std::unique_ptr<CrashServerClient>(
            new CrashServerClient(String(master_.c_str()), String(messagePipe_.c_str()), dumpType, TestClientId,
                                  String(dumpDirectory.c_str()), &recordServerMessage));
    }

    // A peer on this test's master pipe.
    std::unique_ptr<TestPeer> startPeer(std::vector<std::wstring> script) {
        return std::unique_ptr<TestPeer>(new TestPeer({master_}, script));
    }

    // A registered client of a peer with this script.
    std::unique_ptr<CrashServerClient> registeredClient(const std::vector<std::wstring>& script,
                                                        std::unique_ptr<TestPeer>& peer) {
        peer = startPeer(script);
        auto client = makeClient();
        EXPECT_TRUE(client->connectAndRegister(nullptr));
        return client;
    }

    std::wstring master_ = privatePipeName(L"master");
    std::wstring messagePipe_ = privatePipeName(L"messages");
    TemporaryDirectory dumps_;
};

// A record of exactly the type's size, as the peer wrote it.
template <class Record>
Record fromBytes(const std::vector<unsigned char>& bytes) {
    Record record = {};
    EXPECT_EQ(sizeof(record), bytes.size());
    if (bytes.size() == sizeof(record)) std::memcpy(&record, bytes.data(), sizeof(record));
    return record;
}

RegistrationMessage asRegistration(const std::vector<unsigned char>& bytes) {
    return fromBytes<RegistrationMessage>(bytes);
}

std::unique_ptr<ZEFR_APPLICATION_INFORMATION> sampleApplicationInformation() {
    std::unique_ptr<ZEFR_APPLICATION_INFORMATION> info(new ZEFR_APPLICATION_INFORMATION{});
    std::wcscpy(info->text32, L"sample host");
    for (size_t i = 0; i < 40; ++i)
        info->text8744[i] = static_cast<wchar_t>(L'a' + i % 26);  // longer than the 25 that travel
    info->value16 = 0xCAFE;
    info->value12840 = 0x1122334455667788ull;
    return info;
}

uint32_t typeOf(const std::vector<unsigned char>& message) {
    uint32_t type = 0;
    if (message.size() >= 4) std::memcpy(&type, message.data(), 4);
    return type;
}

bool zeroFrom(const std::vector<unsigned char>& bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace

// ---- Registration ----

TEST_F(ClientTest, RegistrationSendsEveryFieldAndAcknowledgesTheLevel) {
    struct Case {
        int32_t level;
        int32_t acknowledged;
        bool applicationMessage;  // type 8 follows the registration
    };
    const Case cases[] = {{3, 3, false}, {5, 7, false}, {6, 7, true}, {7, 7, true}};
    auto info = sampleApplicationInformation();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        master_ = privatePipeName(L"master");
        auto peer = startPeer({L"--level", std::to_wstring(c.level)});
        auto client = makeClient(7);
        ASSERT_TRUE(client->connectAndRegister(info.get()));
        EXPECT_EQ(peer->processId(), client->serverProcessId());
        EXPECT_EQ(c.level, client->serverLevel());
        EXPECT_TRUE(client->hasMessagePipe());

        RegistrationMessage request = asRegistration(peer->waitForRecord(L"request-1.bin"));
        EXPECT_EQ(1u, request.tag);
        EXPECT_EQ(3, request.protocolLevel);
        EXPECT_EQ(GetCurrentProcessId(), request.processId);
        // The watcher: a thread of this process, not the registering one.
        EXPECT_NE(GetCurrentThreadId(), request.threadLeftRunning);
        UniqueHandle watcher(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, request.threadLeftRunning));
        ASSERT_TRUE(watcher);
        EXPECT_EQ(GetCurrentProcessId(), GetProcessIdOfThread(watcher.get()));
        EXPECT_NE(0u, request.threadIdAddress);
        EXPECT_EQ(0, std::memcmp(&TestClientId, &request.clientId, sizeof(UUID)));
        EXPECT_EQ(dumps_.path() + L"\\handler", std::wstring(request.dumpDirectory));
        EXPECT_EQ(messagePipe_, std::wstring(request.messagePipeName));
        EXPECT_EQ(7u, request.dumpType);
        EXPECT_NE(0u, request.exceptionPointersAddress);
        EXPECT_NE(0u, request.assertionInformationAddress);
        for (uint64_t handle : request.handles) EXPECT_EQ(0u, handle);
        ZEFR_APPLICATION_INFORMATION_SHORT expected;
        ZEFR::narrowApplicationInfo(*info, expected);
        EXPECT_EQ(0, std::memcmp(&expected, &request.applicationInformation, sizeof(expected)));
        EXPECT_EQ(std::wstring(L"abcdefghijklmnopqrstuvwxy"), std::wstring(request.applicationInformation.text8744));

        std::vector<unsigned char> ack = peer->waitForRecord(L"ack-1.bin");
        RegistrationMessage acknowledgement = asRegistration(ack);
        EXPECT_EQ(3u, acknowledgement.tag);
        EXPECT_EQ(c.acknowledged, acknowledgement.protocolLevel);
        EXPECT_TRUE(zeroFrom(ack, 8));

        // The first message on the pipe: type 8 when the level takes it,
        // otherwise the one sent here.
        unsigned char data[20] = {1, 2, 3};
        EXPECT_EQ(1u, client->sendMessage(ZEFR::HostDataMessage, data));
        std::vector<unsigned char> first = peer->waitForRecord(L"message-1-1.bin");
        if (c.applicationMessage) {
            ASSERT_EQ(21576u, first.size());
            EXPECT_EQ(8u, typeOf(first));
            EXPECT_EQ(0, std::memcmp(first.data() + 8, info.get(), sizeof(*info)));
            EXPECT_EQ(1u, typeOf(peer->waitForRecord(L"message-1-2.bin")));
        } else {
            EXPECT_EQ(1u, typeOf(first));
            EXPECT_EQ(1048u, first.size());
        }
    }
}

TEST_F(ClientTest, WithoutApplicationInformationTheShortFormIsZeroAndNoRecordFollows) {
    auto peer = startPeer({L"--level", L"7"});
    auto client = makeClient();
    ASSERT_TRUE(client->connectAndRegister(nullptr));
    RegistrationMessage request = asRegistration(peer->waitForRecord(L"request-1.bin"));
    std::vector<unsigned char> shortForm(sizeof(request.applicationInformation));
    std::memcpy(shortForm.data(), &request.applicationInformation, shortForm.size());
    EXPECT_TRUE(zeroFrom(shortForm, 0));
    EXPECT_EQ(0u, request.dumpType);
    unsigned char data[20] = {};
    EXPECT_EQ(1u, client->sendMessage(ZEFR::HostDataMessage, data));
    EXPECT_EQ(1u, typeOf(peer->waitForRecord(L"message-1-1.bin")));
}

// Replies that are not valid fail registration, within the transaction's
// bound; nothing of the reply is kept.
TEST_F(ClientTest, InvalidOrMissingRepliesFailRegistrationWithinTheirBound) {
    const wchar_t* replies[] = {L"zero-handle", L"wrong-tag", L"pid0", L"foreign-pid", L"never"};
    for (const wchar_t* reply : replies) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(reply)));
        master_ = privatePipeName(L"master");
        auto peer = startPeer({L"--reply", reply});
        auto client = makeClient();
        ULONGLONG start = GetTickCount64();
        EXPECT_FALSE(client->connectAndRegister(nullptr));
        EXPECT_LT(elapsedSince(start), ZEFR::RegistrationStepBound + Margin);
        EXPECT_EQ(0u, client->serverProcessId());
        EXPECT_FALSE(client->hasMessagePipe());
        EXPECT_FALSE(client->requestDump(nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(0u, client->sendMessage(ZEFR::HostDataMessage, "01234567890123456789"));
        EXPECT_TRUE(peer->hasRecord(L"request-1.bin"));
        EXPECT_FALSE(peer->hasRecord(L"ack-1.bin"));
    }
}

namespace {

DWORD WINAPI registerWithoutInformation(void* client) {
    static_cast<CrashServerClient*>(client)->connectAndRegister(nullptr);
    return 0;
}

}  // namespace

// While a server that never answers holds the only instance of its master
// pipe, a second client waits for an instance until its bound, then gives up.
TEST_F(ClientTest, BusyMasterPipeIsWaitedForWithinItsBound) {
    auto peer = startPeer({L"--reply", L"never"});
    auto first = makeClient();
    HANDLE thread = CreateThread(nullptr, 0, &registerWithoutInformation, first.get(), 0, nullptr);
    ASSERT_NE(nullptr, thread);
    ASSERT_FALSE(peer->waitForRecord(L"request-1.bin").empty());  // the instance is taken
    auto second = makeClient();
    ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(second->connectAndRegister(nullptr));
    EXPECT_LT(elapsedSince(start), ZEFR::PipeBusyWaitBound + ZEFR::RegistrationStepBound + Margin);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, ZEFR::RegistrationStepBound + 30000));
    CloseHandle(thread);
}

TEST_F(ClientTest, NoServerFailsAtOnce) {
    auto client = makeClient();
    ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(client->connectAndRegister(nullptr));
    EXPECT_LT(elapsedSince(start), ZEFR::PipeBusyWaitBound);
    EXPECT_FALSE(client->requestDump(nullptr, nullptr, nullptr, nullptr, nullptr));
}

// The directory the server would write into must arrive whole; one that
// does not fit the field is not registered at all.
TEST_F(ClientTest, DumpDirectoryThatDoesNotFitIsNotRegistered) {
    auto peer = startPeer({});
    std::wstring longest = L"C:\\" + std::wstring(252, L'd');  // 255 characters
    auto fits = makeClient(0, longest);
    EXPECT_TRUE(fits->connectAndRegister(nullptr));
    EXPECT_EQ(longest, std::wstring(asRegistration(peer->waitForRecord(L"request-1.bin")).dumpDirectory));

    auto tooLong = makeClient(0, longest + L"x");
    EXPECT_FALSE(tooLong->connectAndRegister(nullptr));
    EXPECT_FALSE(peer->hasRecord(L"request-2.bin"));
}

// Host messages go only to the registered server: a message pipe that
// another process took first is not used.
TEST_F(ClientTest, MessagePipeOfAnotherProcessIsNotUsed) {
    TestPeer squatter({messagePipe_}, {});
    auto peer = startPeer({L"--level", L"7"});
    auto client = makeClient();
    ASSERT_TRUE(client->connectAndRegister(nullptr));
    EXPECT_FALSE(client->hasMessagePipe());
    unsigned char data[20] = {};
    EXPECT_EQ(0u, client->sendMessage(ZEFR::HostDataMessage, data));
    EXPECT_TRUE(squatter.records(L"").empty());
}

// ---- Messages ----

// Which types are written at which level, how long each message is and
// what its payload holds.
TEST_F(ClientTest, MessageSizesAndPayloadsFollowTheLevel) {
    wchar_t text[260] = L"host text";
    text[259] = L'!';  // a full field travels whole
    unsigned char data[32];
    for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<unsigned char>(0xA0 + i);
    ZEFR_DUMP_REQUEST_INFORMATION request = {};
    request.kind = 9;
    request.code = 0x77;
    std::unique_ptr<ZEFR_APPLICATION_INFORMATION> info(new ZEFR_APPLICATION_INFORMATION{});
    info->value16 = 0xBEEF;

    for (int32_t level : {3, 4, 5, 6}) {
        SCOPED_TRACE(level);
        master_ = privatePipeName(L"master");
        messagePipe_ = privatePipeName(L"messages");
        auto peer = startPeer({L"--level", std::to_wstring(level)});
        auto client = makeClient();
        ASSERT_TRUE(client->connectAndRegister(nullptr));
        const uint32_t wire = level < 6 ? 1048u : 21576u;
        struct Sent {
            uint32_t type;
            const void* payload;
            bool written;
        };
        const Sent sent[] = {
            {1, data, true},  {2, text, true},          {3, &request, true},      {4, nullptr, true},
            {5, text, true},  {6, nullptr, level >= 4}, {7, nullptr, level >= 4}, {8, info.get(), level >= 6},
            {9, data, false}, {10, data, true},
        };
        long expectedRecord = 0;
        for (const Sent& s : sent) {
            SCOPED_TRACE(s.type);
            EXPECT_EQ(1u, client->sendMessage(s.type, s.payload));
            if (!s.written) continue;
            std::vector<unsigned char> message =
                peer->waitForRecord(L"message-1-" + std::to_wstring(++expectedRecord) + L".bin");
            ASSERT_EQ(wire, message.size());
            EXPECT_EQ(s.type, typeOf(message));
            EXPECT_TRUE(zeroFrom(std::vector<unsigned char>(message.begin() + 4, message.begin() + 8), 0));
            size_t carried = s.type == 1                  ? 20
                             : s.type == 2 || s.type == 5 ? 520
                             : s.type == 3                ? 272
                             : s.type == 8                ? 21568
                                                          : 0;
            if (carried) {
                EXPECT_EQ(0, std::memcmp(message.data() + 8, s.payload, carried));
            }
            EXPECT_TRUE(zeroFrom(message, 8 + carried));
        }
        // Nothing more arrived than was counted above.
        EXPECT_EQ(static_cast<size_t>(expectedRecord), peer->records(L"message-").size());
    }
}

TEST_F(ClientTest, MessagesThatCannotBeSentReturnZeroAndWriteNothing) {
    std::unique_ptr<TestPeer> peer;
    auto client = registeredClient({L"--level", L"7"}, peer);
    EXPECT_EQ(0u, client->sendMessage(0, "x"));
    for (uint32_t type : {1u, 2u, 3u, 5u, 8u}) EXPECT_EQ(0u, client->sendMessage(type, nullptr)) << type;
    unsigned char data[20] = {};
    EXPECT_EQ(1u, client->sendMessage(1, data));
    EXPECT_EQ(1u, typeOf(peer->waitForRecord(L"message-1-1.bin")));
    EXPECT_EQ(1u, peer->records(L"message-").size());
}

TEST_F(ClientTest, UnacknowledgedMessageGivesUpAfterItsBound) {
    std::unique_ptr<TestPeer> peer;
    auto client = registeredClient({L"--level", L"5", L"--messages", L"never"}, peer);
    unsigned char data[20] = {};
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(0u, client->sendMessage(1, data));
    ULONGLONG took = elapsedSince(start);
    EXPECT_GE(took + 500, ZEFR::MessageAcknowledgedBound);
    EXPECT_LT(took, ZEFR::MessageAcknowledgedBound + Margin);
}

// ---- Dump requests ----

namespace {

struct MadeUpCrash {
    EXCEPTION_RECORD record = {};
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {&record, &context};

    explicit MadeUpCrash(DWORD code) {
        RtlCaptureContext(&context);
        record.ExceptionCode = code;
        record.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x12345678));
    }
};

ZEFR_DUMP_REQUEST_INFORMATION requestOfKind(uint32_t kind, uint32_t code) {
    ZEFR_DUMP_REQUEST_INFORMATION request = {};
    request.kind = kind;
    request.code = code;
    request.carried[0] = 0x5C;
    std::wcscpy(request.time, L"2026-01-02 03:04:05.006");
    return request;
}

ZEFR_DUMP_REQUEST_INFORMATION asRequest(const std::vector<unsigned char>& message) {
    ZEFR_DUMP_REQUEST_INFORMATION request = {};
    EXPECT_GE(message.size(), 8 + sizeof(request));
    EXPECT_EQ(3u, typeOf(message));
    if (message.size() >= 8 + sizeof(request)) std::memcpy(&request, message.data() + 8, sizeof(request));
    return request;
}

DumpRequestSeen asSeen(const std::vector<unsigned char>& bytes) { return fromBytes<DumpRequestSeen>(bytes); }

}  // namespace

// The dump information that reaches the server for each combination of
// exception pointers and request record (the peer answers dump-failed, so
// no dump is written).
TEST_F(ClientTest, DumpInformationFollowsThePointersAndTheRecord) {
    for (int32_t level : {6, 7}) {
        SCOPED_TRACE(level);
        master_ = privatePipeName(L"master");
        messagePipe_ = privatePipeName(L"messages");
        std::unique_ptr<TestPeer> peer;
        auto client = registeredClient({L"--level", std::to_wstring(level), L"--dump", L"fail"}, peer);
        long message = 0;
        auto next = [&]() { return peer->waitForRecord(L"message-1-" + std::to_wstring(++message) + L".bin"); };

        // No pointers, no record: all zero.
        EXPECT_FALSE(client->requestDump(nullptr, nullptr, nullptr, nullptr, nullptr));
        std::vector<unsigned char> first = next();
        EXPECT_EQ(3u, typeOf(first));
        EXPECT_TRUE(zeroFrom(first, 8));

        // No pointers, a record: the record as it is.
        ZEFR_DUMP_REQUEST_INFORMATION given = requestOfKind(5, 0x42);
        EXPECT_FALSE(client->requestDump(nullptr, nullptr, nullptr, nullptr, &given));
        ZEFR_DUMP_REQUEST_INFORMATION sent = asRequest(next());
        EXPECT_EQ(0, std::memcmp(&given, &sent, sizeof(sent)));

        // Pointers without a record: kind 3 with the exception's code and address.
        MadeUpCrash crash(0xC0000005);
        EXPECT_FALSE(client->requestDump(&crash.pointers, nullptr, nullptr, nullptr, nullptr));
        sent = asRequest(next());
        EXPECT_EQ(3u, sent.kind);
        EXPECT_EQ(0xC0000005u, sent.code);
        EXPECT_EQ(0x12345678u, sent.address);

        // A kind-4 record: kind 2 below level 7.
        ZEFR_DUMP_REQUEST_INFORMATION assertion = requestOfKind(4, 0x99);
        EXPECT_FALSE(client->requestDump(&crash.pointers, nullptr, nullptr, nullptr, &assertion));
        sent = asRequest(next());
        EXPECT_EQ(level < 7 ? 2u : 4u, sent.kind);
        EXPECT_EQ(0xC0000005u, sent.code);
        EXPECT_EQ(0x12345678u, sent.address);
        EXPECT_EQ(0x5C, sent.carried[0]);
        EXPECT_EQ(std::wstring(assertion.time), std::wstring(sent.time));

        // An exception code of 3 or less: nothing is sent before the request.
        MadeUpCrash small(2);
        EXPECT_FALSE(client->requestDump(&small.pointers, nullptr, nullptr, nullptr, &given));
        EXPECT_FALSE(peer->waitForRecord(L"dump-1-5.bin").empty());
        EXPECT_FALSE(peer->hasRecord(L"message-1-" + std::to_wstring(message + 1) + L".bin"));
    }
}

// A record of another kind travels in the exception record itself while the
// server reads it; the host's record is whole again afterwards.
TEST_F(ClientTest, ExceptionCodeIsLentToTheServerAndPutBack) {
    std::unique_ptr<TestPeer> peer;
    auto client = registeredClient({L"--level", L"7", L"--dump", L"fail"}, peer);
    MadeUpCrash crash(0xC0000005);
    ZEFR_ASSERTION_INFORMATION assertion = {};
    std::wcscpy(assertion.expression, L"x != 0");
    assertion.type = 1;
    ZEFR_DUMP_REQUEST_INFORMATION given = requestOfKind(3, 0x55);
    EXPECT_FALSE(client->requestDump(&crash.pointers, &assertion, nullptr, nullptr, &given));
    EXPECT_EQ(0xC0000005u, crash.record.ExceptionCode);
    EXPECT_EQ(1u, assertion.type);

    DumpRequestSeen seen = asSeen(peer->waitForRecord(L"dump-1-1.bin"));
    EXPECT_EQ(3u, seen.exceptionCode);
    EXPECT_EQ(0x55u, seen.assertion.type);
    EXPECT_EQ(std::wstring(L"x != 0"), std::wstring(seen.assertion.expression));
    EXPECT_EQ(GetCurrentThreadId(), seen.threadId);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&crash.pointers), seen.exceptionPointers);
    ZEFR_DUMP_REQUEST_INFORMATION sent = asRequest(peer->waitForRecord(L"message-1-1.bin"));
    EXPECT_EQ(3u, sent.kind);
    EXPECT_EQ(0x55u, sent.code);
    EXPECT_EQ(0x12345678u, sent.address);
}

// A crashing thread may have only a few KiB of stack left (a stack overflow
// leaves that much): the request, with its message and the read of the
// result, takes little of it at either message size. The stack left here is
// ample, so that a request that takes too much fails the check rather than
// overflow.
TEST_F(ClientTest, WrittenDumpReportsItsDirectoryAndIdUsingLittleStack) {
    constexpr size_t StackLeft = 64 * 1024;
    constexpr size_t StackBudget = 2048;
    struct Request {
        CrashServerClient* client = nullptr;
        MadeUpCrash crash{0xC0000005};
        wchar_t directory[260] = L"unchanged";
        wchar_t id[260] = L"unchanged";
        bool written = false;
    };
    for (int32_t level : {5, 7}) {
        SCOPED_TRACE(level);
        master_ = privatePipeName(L"master");
        messagePipe_ = privatePipeName(L"messages");
        std::unique_ptr<TestPeer> peer;
        // A stand-in file: what counts here is what the client is told.
        auto client =
            registeredClient({L"--level", std::to_wstring(level), L"--dump", L"done", L"--dump-writer", L"stub"}, peer);
        Request request;
        request.client = client.get();
        ULONGLONG start = GetTickCount64();
        zefr_stack::StackUse use = zefr_stack::callWithStackLeft(
            StackLeft,
            [](void* context) {
                auto* r = static_cast<Request*>(context);
                r->written = r->client->requestDump(&r->crash.pointers, nullptr, r->directory, r->id, nullptr);
            },
            &request);
        EXPECT_TRUE(request.written);
        EXPECT_LT(elapsedSince(start), ZEFR::DumpWaitBound + Margin);
        EXPECT_EQ(dumps_.path() + L"\\handler", std::wstring(request.directory));
        EXPECT_EQ(0, std::wcsncmp(request.id, L"peerdump-", 9)) << ::testing::PrintToString(std::wstring(request.id));
        EXPECT_GT(fileSize(std::wstring(request.directory) + L"\\" + request.id + L".dmp"), 0);
        ASSERT_TRUE(use.positioned);
        EXPECT_FALSE(use.reachedFloor);
        EXPECT_LE(use.used, StackBudget) << "of " << use.left << " bytes left";
        // The dump information went out whole.
        ZEFR_DUMP_REQUEST_INFORMATION sent = asRequest(peer->waitForRecord(L"message-1-1.bin"));
        EXPECT_EQ(3u, sent.kind);
        EXPECT_EQ(0xC0000005u, sent.code);
    }
}

// After dump-done, a result of another type or none at all leaves the
// outputs empty and the outcome true; dump-failed, a server that ends or
// one that never answers give false, each within its bound.
TEST_F(ClientTest, DumpOutcomesForEveryAnswerOfTheServer) {
    struct Case {
        const wchar_t* answer;
        bool outcome;
        ULONGLONG bound;
    };
    const Case cases[] = {
        // Written, but the result message is of another type or never
        // comes: no name to give.
        {L"done-other", false, ZEFR::DumpWaitBound},
        {L"done-silent", false, ZEFR::DumpWaitBound + ZEFR::DumpResultReadBound},
        {L"fail", false, 0},
        {L"die", false, 0},
        {L"ignore", false, ZEFR::DumpWaitBound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.answer)));
        master_ = privatePipeName(L"master");
        messagePipe_ = privatePipeName(L"messages");
        std::unique_ptr<TestPeer> peer;
        auto client = registeredClient({L"--level", L"7", L"--dump", c.answer, L"--dump-writer", L"stub"}, peer);
        wchar_t directory[260] = L"unchanged";
        wchar_t id[260] = L"unchanged";
        ULONGLONG start = GetTickCount64();
        EXPECT_EQ(c.outcome, client->requestDump(nullptr, nullptr, directory, id, nullptr));
        EXPECT_LT(elapsedSince(start), c.bound + Margin);
        EXPECT_EQ(std::wstring(), std::wstring(directory));
        EXPECT_EQ(std::wstring(), std::wstring(id));
    }
}

// A registered client never reconnects: once its server is gone, requests
// and messages fail at once.
TEST_F(ClientTest, ServerGoneAfterRegistrationFailsRequestsAtOnce) {
    std::unique_ptr<TestPeer> peer;
    auto client = registeredClient({L"--level", L"7"}, peer);
    peer->kill();
    ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(client->requestDump(nullptr, nullptr, nullptr, nullptr, nullptr));
    unsigned char data[20] = {};
    EXPECT_EQ(0u, client->sendMessage(1, data));
    EXPECT_LT(elapsedSince(start), 2 * ZEFR::MessageWriteBound + Margin);
    EXPECT_EQ(peer->processId(), client->serverProcessId());
}

// ---- Server messages ----

// Type-1 messages reach the callback; others, and the rest of an oversized
// one, are read and dropped, and the pipe stays in step for the next.
TEST_F(ClientTest, ServerMessagesReachTheCallbackInStep) {
    std::unique_ptr<TestPeer> peer;
    auto client = registeredClient({L"--level", L"7", L"--server-message", L"1", L"--server-message", L"7",
                                    L"--server-message", L"1:30000", L"--server-message", L"1"},
                                   peer);
    std::vector<unsigned char> served = peer->waitForRecord(L"served-1.bin", 60000);
    ASSERT_EQ(4u, served.size());
    uint32_t count = 0;
    std::memcpy(&count, served.data(), 4);
    EXPECT_EQ(4u, count);  // every message was read and its read signalled

    std::lock_guard<std::mutex> guard(serverMessages().lock);
    ASSERT_EQ(3u, serverMessages().kinds.size());
    const uint32_t indices[] = {0, 2, 3};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(1u, serverMessages().kinds[i]);
        uint32_t index = 0;
        std::memcpy(&index, serverMessages().payloads[i].data(), 4);
        EXPECT_EQ(indices[i], index);
        EXPECT_EQ(0x44, serverMessages().payloads[i][4]);
    }
}

// Without a message pipe the client still answers the server's message
// events and has its dumps written, but learns nothing back.
TEST_F(ClientTest, WithoutMessagePipeEventsAreAnsweredAndDumpsStillWork) {
    messagePipe_.clear();
    auto peer =
        startPeer({L"--level", L"7", L"--server-message", L"1", L"--server-message", L"1", L"--dump-writer", L"stub"});
    auto client = makeClient();
    ASSERT_TRUE(client->connectAndRegister(nullptr));
    EXPECT_FALSE(client->hasMessagePipe());
    std::vector<unsigned char> served = peer->waitForRecord(L"served-1.bin", 60000);
    ASSERT_EQ(4u, served.size());
    EXPECT_EQ(2u, served[0]);
    wchar_t directory[260] = L"unchanged";
    wchar_t id[260] = L"unchanged";
    // Without the pipe no result message can name the dump.
    EXPECT_FALSE(client->requestDump(nullptr, nullptr, directory, id, nullptr));
    EXPECT_EQ(std::wstring(), std::wstring(directory));
    EXPECT_EQ(std::wstring(), std::wstring(id));
    unsigned char data[20] = {};
    EXPECT_EQ(0u, client->sendMessage(7, data));
    std::lock_guard<std::mutex> guard(serverMessages().lock);
    EXPECT_TRUE(serverMessages().kinds.empty());
}

TEST_F(ClientTest, DestroyingARegisteredClientEndsItsWatcherPromptly) {
    std::unique_ptr<TestPeer> peer;
    auto client = registeredClient({L"--level", L"7"}, peer);
    ULONGLONG start = GetTickCount64();
    client.reset();
    EXPECT_LT(elapsedSince(start), 2000u);
    // The peer stays up for others.
    messagePipe_ = privatePipeName(L"messages");
    auto again = makeClient();
    EXPECT_TRUE(again->connectAndRegister(nullptr));
}
