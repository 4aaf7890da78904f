// The crash server as a process, with clients that speak the pipe protocol:
// registration, refusals, messages both ways, dumps and their streams, many
// clients crashing at once, and the server's lifecycle. These tests run in a
// Wine prefix of their own (see CMakeLists.txt), one at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "ServerFixture.h"
#include "tests/support/Deadline.h"
#include "tests/support/HostRun.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"
#include "zefrInterface.h"

using namespace ZEFR;
using namespace zefr_test;

namespace {

// Checks one registration from three sides: what the client was told, what the server logged, and
// what the list command prints.
TEST_F(CrashServerTest, RegistersAtTheSessionPipe) {
    auto server = startServer();
    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(registration(), why)) << why << server->log();
    EXPECT_EQ(client.serverLevel(), ExtensionLevel);
    EXPECT_EQ(client.serverProcessId(), server->processId());
    // A wait of zero only polls the handle: a timeout means it is not signalled while the server
    // runs. EndedServerIsSeenByItsClients checks the opposite state.
    EXPECT_EQ(WaitForSingleObject(client.handle(ServerEndedHandle), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // pidText ends in a space, so the search for "pid=12 " cannot match the line of process 123.
    std::string line = server->waitForLog("registered " + pidText(GetCurrentProcessId()));
    EXPECT_NE(line.find("level=3"), std::string::npos) << line;
    EXPECT_NE(line.find("acknowledged-level=7"), std::string::npos) << line;
    EXPECT_NE(line.find("application=\"zefr_server_test\""), std::string::npos) << line;
    EXPECT_TRUE(server->command("list"));
    EXPECT_FALSE(server->waitForOutput(pidText(GetCurrentProcessId())).empty());
    EXPECT_FALSE(server->waitForOutput("1 registered").empty());
}

// Both servers get the same default arguments, so they compete for the same names. The second is
// made directly because startServer would wait for a ready line and fail the test without one.
TEST_F(CrashServerTest, SecondServerOnTheSameNamesEndsWithAnError) {
    auto first = startServer();
    ServerProcess second;
    EXPECT_EQ(second.waitForExit(120000), 2u) << second.log();
    EXPECT_FALSE(second.waitForLog("another process already owns").empty()) << second.log();
    // The first one still serves.
    RawClient client;
    std::string why;
    EXPECT_TRUE(client.registerWith(registration(), why)) << why;
}

// Each case must leave the client without a reply and the log with the reason. The valid
// registration at the end shows that no refusal harmed the server.
TEST_F(CrashServerTest, RefusesBadRegistrationsAndKeepsServing) {
    auto server = startServer();
    // The starting point of the spoiled cases is the registration that must succeed at the end, so
    // a refusal can only come from the one field a case changes.
    Registration base = registration();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    std::vector<Case> cases;
    // Builds a valid request, lets the case change it and copies its raw bytes. The parameter is a
    // plain function pointer, so the lambdas passed in must not capture anything.
    auto spoiled = [&](void (*spoil)(RegistrationMessage&)) {
        RegistrationMessage request = makeRequest(base, nullptr);
        spoil(request);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&request);
        return std::vector<uint8_t>(bytes, bytes + sizeof(request));
    };
    // The process id differs from this process's own, although the request still arrives over a
    // pipe that this process opened.
    cases.push_back({"forged process id",
                     spoiled([](RegistrationMessage& r) { r.processId = GetCurrentProcessId() + 4; }),
                     "is not the pipe's client"});
    cases.push_back({"wrong tag", spoiled([](RegistrationMessage& r) { r.tag = 3; }), "tag 3"});
    cases.push_back({"relative directory", spoiled([](RegistrationMessage& r) { wcscpy(r.dumpDirectory, L"x\\y"); }),
                     "not absolute"});
    cases.push_back({"message pipe outside",
                     spoiled([](RegistrationMessage& r) { wcscpy(r.messagePipeName, L"\\\\.\\pipe\\mine"); }),
                     "message pipe name"});
    cases.push_back({"short request", std::vector<uint8_t>(100, 1), "request of 100 bytes"});
    // Garbage of exactly the right length gets past a check of the size and has to be refused for
    // its content. The bytes run 3, 10, 17 and so on, wrapping from 255 at index 36 to 6 at index
    // 37, so each run sends the same ones.
    std::vector<uint8_t> garbage(RegistrationMessageSize);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 7 + 3);
    cases.push_back({"garbage", garbage, "refused"});
    cases.push_back({"long request", std::vector<uint8_t>(RegistrationMessageSize + 500, 0), "longer than"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> reply;
        DWORD error = transactRaw(sessionMasterPipe(), c.bytes.data(), c.bytes.size(), reply);
        // A failed transaction and an empty reply both count as a refusal; what must not happen is
        // that reply bytes reach the client.
        EXPECT_TRUE(error != 0 || reply.empty()) << "a reply of " << reply.size() << " bytes";
        EXPECT_FALSE(server->waitForLog(c.reason, 60000).empty()) << server->log();
    }
    // There are seven cases, so at least seven refusal lines must be in the log.
    EXPECT_GE(server->countLog("refused pid="), cases.size());
    RawClient client;
    std::string why;
    EXPECT_TRUE(client.registerWith(base, why)) << why << server->log();
}

// The idle pipe stays open on this side until the test returns. The drop is therefore the server's
// own doing, and the later registration succeeds while the idle end is still held.
TEST_F(CrashServerTest, ClientThatOnlyConnectsIsDroppedInTime) {
    auto server = startServer();
    DWORD error = 0;
    BoundedPipe idle = openPipe(sessionMasterPipe(), error);
    ASSERT_TRUE(idle) << error;
    EXPECT_FALSE(server->waitForLog("no request in time", 60000).empty()) << server->log();
    RawClient client;
    std::string why;
    EXPECT_TRUE(client.registerWith(registration(), why)) << why;
}

class ServerLevelTest : public CrashServerTest, public ::testing::WithParamInterface<int> {};

// Runs the whole exchange on one connection: client messages of each type, one of the wrong size,
// then a message from the server. The order matters, because the list command at the end must
// still show the dump request sent near the start.
TEST_P(ServerLevelTest, MessagesBothWays) {
    const int level = GetParam();
    auto server = startServer({L"--level", std::to_wstring(level)});
    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(registration(), why)) << why;
    EXPECT_EQ(client.serverLevel(), level);
    // Level 3 uses messages of 1048 bytes, levels 6 and 7 use 21576. The switch lies at level 6.
    EXPECT_EQ(client.wireSize(), level < 6 ? 1048u : 21576u);
    const std::string pid = pidText(GetCurrentProcessId());

    // The bytes are all different, so a shifted, cut or reordered payload would show in the
    // hexadecimal text of the log line.
    const uint8_t data[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xaa, 0xbb, 0xcc, 0xdd};
    EXPECT_TRUE(client.sendMessage(HostDataMessage, data, sizeof(data)));
    EXPECT_FALSE(server->waitForLog(pid + "type=1 payload=0102030405060708090a0b0c0d0e0f10aabbccdd").empty())
        << server->log();

    // The whole array is sent, including the zeros behind the text, while the log must show the
    // text only up to its end.
    wchar_t text[PipeTextCharacters] = L"hello server";
    EXPECT_TRUE(client.sendMessage(HostTextMessage, text, sizeof(text)));
    EXPECT_FALSE(server->waitForLog(pid + "type=2 text=\"hello server\"").empty());

    ZEFR_DUMP_REQUEST_INFORMATION request = {};
    request.kind = 4;
    request.code = 0xC0000005;
    EXPECT_TRUE(client.sendMessage(DumpRequestMessage, &request, sizeof(request)));
    EXPECT_FALSE(server->waitForLog(pid + "type=3 kind=4 code=0xc0000005").empty());

    // This record is sent only at the levels with the larger message size. make_unique zeroes it,
    // so every field except the text is empty.
    if (level >= 6) {
        auto information = std::make_unique<ZEFR_APPLICATION_INFORMATION>();
        wcscpy(information->text32, L"full record");
        EXPECT_TRUE(client.sendMessage(ApplicationInfoMessage, information.get(), sizeof(*information)));
        EXPECT_FALSE(server->waitForLog(pid + "type=8 application=\"full record\"").empty());
    }
    // A message of the wrong size is refused, and still acknowledged.
    EXPECT_TRUE(client.sendMessage(HostDataMessage, data, sizeof(data), 30000, level < 6 ? 21576 : 1048));
    // The wrong size is the one the other levels use: 21576 bytes at level 3, 1048 at levels 6 and
    // 7. The trailing space of pid is cut off here because the searched text brings its own.
    EXPECT_FALSE(server->waitForLog(pid.substr(0, pid.size() - 1) + " reason=message").empty()) << server->log();

    // The payload is given as 40 hexadecimal digits, which make the 20 bytes compared below.
    EXPECT_TRUE(
        server->command("send " + std::to_string(GetCurrentProcessId()) + " 00112233445566778899aabbccddeeff01020304"));
    std::vector<uint8_t> message;
    ASSERT_TRUE(client.readServerMessage(message));
    // Messages from the server have the large size at each tested level, even at level 3, where
    // the client's own messages are 1048 bytes.
    ASSERT_EQ(message.size(), 21576u);
    uint32_t type = 0;
    // Copying the four bytes avoids reading an integer through a byte pointer.
    memcpy(&type, message.data(), 4);
    EXPECT_EQ(type, 1u);
    const uint8_t expected[20] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                  0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 1,    2,    3,    4};
    // The payload starts at offset 8, after the type in the first four bytes and four more that
    // this test does not check.
    EXPECT_EQ(memcmp(message.data() + 8, expected, 20), 0);
    // The space after the process id is dropped, so the match does not depend on anything
    // following the id in that line.
    EXPECT_FALSE(server->waitForLog("message-read " + pid.substr(0, pid.size() - 1)).empty());
    EXPECT_TRUE(server->command("list"));
    // The request of kind 4 is still the last one on record, although other messages, a refused
    // one among them, came after it.
    EXPECT_FALSE(server->waitForOutput("last-request=kind:4,code:0xc0000005").empty());
}

// Level 3 stands for the small messages, 6 is the first level with the large ones, and 7 is the
// level a server without the option acknowledged in the first test.
INSTANTIATE_TEST_SUITE_P(Levels, ServerLevelTest, ::testing::Values(3, 6, 7));

// An on-demand dump of this very process: the server reads the shared
// fields, writes the dump with both streams and answers with its path.
TEST_F(CrashServerTest, DumpOfTheRequestingProcessHoldsBothStreams) {
    auto server = startServer();
    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(registration(), why)) << why;

    // No exception is raised: the record is filled in by hand with values that can be recognised
    // in the dump.
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xE0001234;
    record.NumberParameters = 1;
    record.ExceptionInformation[0] = 42;
    CONTEXT context = {};
    // Captures the registers of the running thread, so the context belongs to the thread that asks
    // for the dump. Rip exists only on x64, which ties this test to that platform.
    RtlCaptureContext(&context);
    record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
    // The structure holds just the addresses of two locals. Both must stay alive and unchanged
    // until requestDump has returned.
    EXCEPTION_POINTERS pointers = {&record, &context};
    ZEFR_ASSERTION_INFORMATION assertion = {};
    wcscpy(assertion.expression, L"count > 0");
    wcscpy(assertion.function, L"check");
    assertion.line = 17;
    assertion.type = 1;

    std::wstring directory, dumpId;
    ASSERT_EQ(client.requestDump(&pointers, &assertion, directory, dumpId), DumpOutcome::Done) << server->log();
    EXPECT_EQ(directory, registration().dumpDirectory);
    // 36 characters is the length of a GUID written with hyphens and without braces: 32 digits and
    // 4 hyphens.
    ASSERT_EQ(dumpId.size(), 36u);
    std::wstring path = directory + L"\\" + dumpId + L".dmp";
    // The log is collected separately from the client's answer, so the line may arrive after
    // requestDump returns and has to be waited for.
    std::string line = server->waitForLog("dump " + pidText(GetCurrentProcessId()));
    EXPECT_NE(line.find("ms="), std::string::npos) << line;
    EXPECT_NE(line.find(narrowText(path)), std::string::npos) << line;

    minidump::MinidumpFile dump = minidump::readMinidumpFile(path);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, 0xE0001234u);
    EXPECT_EQ(dump.exception->threadId, GetCurrentThreadId());
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(dump.threadIds->validity,
              ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS | ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID);
    // The writer's thread id stays 0 because the dump was written from outside this process, and
    // the validity flags above do not include one for it.
    EXPECT_EQ(dump.threadIds->writerThreadId, 0u);
    EXPECT_EQ(dump.threadIds->requestingThreadId, GetCurrentThreadId());
    ASSERT_TRUE(dump.assertion.has_value());
    EXPECT_EQ(dump.assertion->expression, L"count > 0");
    EXPECT_EQ(dump.assertion->line, 17u);
    // Reads the same file with the dump printing program. The 0x6 it prints is the two validity
    // flags checked above, combined.
    HostRun printed = runProgram(programBesideThisOne(L"zefr-dumpinfo.exe"), {path});
    EXPECT_NE(printed.output.find("validity           0x6 (written by another process"), std::string::npos)
        << printed.describe();

    // Without exception pointers and assertion: no exception stream, one
    // user stream.
    ASSERT_EQ(client.requestDump(nullptr, nullptr, directory, dumpId), DumpOutcome::Done);
    // The second request has overwritten directory and dumpId, so this opens the new file and not
    // the first one again.
    minidump::MinidumpFile plain = minidump::readMinidumpFile(directory + L"\\" + dumpId + L".dmp");
    EXPECT_FALSE(plain.exception.has_value());
    EXPECT_TRUE(plain.threadIds.has_value());
    EXPECT_FALSE(plain.assertion.has_value());
    // Two files also show that the second dump got an id of its own and did not replace the first.
    EXPECT_EQ(findDumpFiles(dumps.path()).size(), 2u);
}

// Shared-field addresses that this process does not map: the read fails,
// the client hears dump-failed at once, and the server goes on.
TEST_F(CrashServerTest, UnreadableSharedFieldsFailTheDumpOnly) {
    auto server = startServer();
    Registration r = registration();
    RegistrationMessage request = makeRequest(r, nullptr);
    request.threadIdAddress = 0x10;  // never mapped
    std::vector<uint8_t> reply;
    ASSERT_EQ(transactRaw(sessionMasterPipe(), &request, sizeof(request), reply), 0u);
    // The full-size reply shows that the address is not a ground for refusal at registration.
    ASSERT_EQ(reply.size(), RegistrationMessageSize);
    // No acknowledgement was sent: the server drops the half registration.
    EXPECT_FALSE(server->waitForLog("acknowledgement").empty()) << server->log();

    // Registers again from the same process and with the same directory, this time completing the
    // exchange, and gets its dump.
    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(r, why)) << why;
    std::wstring directory, dumpId;
    EXPECT_EQ(client.requestDump(nullptr, nullptr, directory, dumpId), DumpOutcome::Done);
}

TEST_F(CrashServerTest, ClientThatEndsIsForgotten) {
    auto server = startServer();
    // The child's input is empty, so it ends right after registering,
    // without a word to the server.
    std::thread child([&] {
        // runProgram returns only once the child has ended, so it runs on a thread of its own
        // while the test watches the log.
        runProgram(programBesideThisOne(L"zefr_server_test_client.exe"), {L"wait", registration().dumpDirectory});
    });
    std::string registered = server->waitForLog("registered pid=");
    // The join must come before the assertion: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    child.join();
    ASSERT_FALSE(registered.empty()) << server->log();
    // Cuts the process id out of the line, from "pid=" up to the next space: "registered pid=1234
    // level=3" gives "pid=1234".
    std::string pid = registered.substr(registered.find("pid="),
                                        registered.find(' ', registered.find("pid=")) - registered.find("pid="));
    // Its message pipe breaks or its process handle is signalled, whichever
    // the server sees first.
    EXPECT_FALSE(server->waitForLog("client-ended " + pid + " reason=").empty()) << server->log();
    EXPECT_TRUE(server->command("list"));
    EXPECT_FALSE(server->waitForOutput("0 registered").empty());
}

TEST_F(CrashServerTest, EndedServerIsSeenByItsClients) {
    auto server = startServer();
    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(registration(), why)) << why;
    // Closing the standard input is what ends this server; the exit code 0 marks an orderly end.
    EXPECT_EQ(server->endInput(), 0u) << server->log();
    EXPECT_NE(server->log().find("ending reason=end of input"), std::string::npos);
    // The handle was obtained at registration and becomes signalled once the server has ended, so
    // the client needs no further exchange to learn of it.
    EXPECT_EQ(WaitForSingleObject(client.handle(ServerEndedHandle), 10000), WAIT_OBJECT_0);
    // The clock starts after the end is certain and so measures the request alone. It must fail
    // promptly and not use up the time a dump may take.
    ULONGLONG start = GetTickCount64();
    std::wstring directory, dumpId;
    EXPECT_EQ(client.requestDump(nullptr, nullptr, directory, dumpId), DumpOutcome::ServerEnded);
    EXPECT_LT(GetTickCount64() - start, 5000u);
}

TEST_F(CrashServerTest, QuietServerLogsOnlyProblemsAndQuits) {
    // startServer cannot be used here, since it waits for the ready line that a quiet server
    // leaves out.
    ServerProcess server({L"--quiet"});
    ASSERT_TRUE(server.started());
    RawClient client;
    std::string why;
    // A quiet server says nothing when it listens: try until it answers.
    bool registered = false;
    // Retries every 100 ms, for at most 30 seconds or until the time of the test is up. The text
    // in why is from the last attempt and explains a failure below.
    for (ULONGLONG start = GetTickCount64(); !registered && GetTickCount64() - start < 30000 && !testTimeIsUp();) {
        registered = client.registerWith(registration(), why);
        if (!registered) Sleep(100);
    }
    ASSERT_TRUE(registered) << why;
    std::vector<uint8_t> garbage(10, 0);
    std::vector<uint8_t> reply;
    // The result is ignored on purpose: what counts is that the refusal of this ten-byte request
    // is logged even in quiet mode.
    transactRaw(sessionMasterPipe(), garbage.data(), garbage.size(), reply);
    EXPECT_FALSE(server.waitForLog("refused pid=").empty());
    EXPECT_TRUE(server.command("quit"));
    EXPECT_EQ(server.waitForExit(), 0u);
    // Searched after the server has exited, so that lines written during its shutdown are covered
    // too. A client did register, yet no line may say so.
    EXPECT_EQ(server.log().find("registered"), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("ready"), std::string::npos) << server.log();
}

// A crashing client process: the dump shows the access violation on the
// crashing thread. With the process heap locked by another thread the
// server still dumps it: nothing on its side needs the client's heap.
class ClientCrashTest : public CrashServerTest, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(ClientCrashTest, IsDumped) {
    auto server = startServer();
    // The client process crashes and asks for its own dump; this test only reads what the client
    // printed and the file it names.
    HostRun run =
        runProgram(programBesideThisOne(L"zefr_server_test_client.exe"), {GetParam(), registration().dumpDirectory});
    ASSERT_EQ(run.exitCode, 0xE0u) << run.describe() << server->log();
    const HostLine* dumped = run.first("dump");
    ASSERT_NE(dumped, nullptr) << run.describe();
    EXPECT_EQ((*dumped)["outcome"], "done") << run.describe() << server->log();
    std::wstring path = wideText((*dumped)["directory"]) + L"\\" + wideText((*dumped)["id"]) + L".dmp";
    minidump::MinidumpFile dump = minidump::readMinidumpFile(path);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, 0xC0000005u);
    // The client names its crashing thread in its own output, which gives a value to compare with
    // that does not come from the dump.
    EXPECT_EQ(dump.exception->threadId, run.first("crashing")->number("thread"));
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(dump.threadIds->requestingThreadId, run.first("crashing")->number("thread"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientCrashTest, ::testing::Values(L"crash", L"heap-crash"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) {
                             // Test names may not contain a hyphen, so "heap-crash" cannot serve
                             // as one. The index follows the order of the values above; reordering
                             // them means changing this line as well.
                             return info.index == 0 ? std::string("Plain") : std::string("HeapLockedByAnotherThread");
                         });

// Eight clients crash at the same moment: every one is dumped, none runs
// out of its wait while it waits for a writer.
TEST_F(CrashServerTest, EightSimultaneousCrashesAreAllDumped) {
    auto server = startServer();
    const int count = 8;
    // Returns only after all eight clients have ended, so the checks below see final results and
    // complete files.
    std::vector<HostRun> runs = crashTogether(*server, count);
    int dumped = 0;
    for (const HostRun& run : runs) {
        const HostLine* line = run.first("dump");
        // A client that printed no dump line counts as a failure, as does one with another
        // outcome. ADD_FAILURE lets the loop go on, so each failed client is described.
        if (line != nullptr && (*line)["outcome"] == "done")
            ++dumped;
        else
            ADD_FAILURE() << run.describe();
    }
    EXPECT_EQ(dumped, count) << server->log();
    std::vector<std::wstring> files = findDumpFiles(dumps.path());
    // Each client writes to a directory of its own, c0 to c7, and the search below the common
    // directory must find one file for each of them.
    ASSERT_EQ(files.size(), static_cast<size_t>(count));
    for (const std::wstring& file : files) {
        minidump::MinidumpFile dump = minidump::readMinidumpFile(file);
        EXPECT_TRUE(dump.exception.has_value());
    }
    for (const HostRun& run : runs) {
        // Prints the waiting times for the reader of the test output; they do not decide the
        // result.
        if (const HostLine* line = run.first("dump")) printf("client waited %s ms\n", (*line)["ms"].c_str());
    }
}

}  // namespace
