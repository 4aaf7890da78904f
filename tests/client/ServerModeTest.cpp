// Server mode end to end: the test host loads the DLL, and the test peer
// listens on the real master pipe names. Every handler of the session would
// find such a peer, so these tests run in a Wine prefix of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeRegistrar.h"
#include "TestPeer.h"
#include "client/CrashServerClient.h"
#include "client/PlacedDumpDirectory.h"
#include "common/PipeProtocol.h"
#include "tests/handler/HandlerFixture.h"
#include "tests/peer/PeerRecord.h"
#include "tests/support/HostTest.h"
#include "tests/support/RawClient.h"
#include "tests/support/Text.h"

using namespace zefr_test;

namespace {

constexpr ULONGLONG Margin = 20000;

const std::wstring globalMasterPipe = ZEFR::GlobalMasterPipeName;

uint32_t typeOf(const std::vector<unsigned char>& message) {
    uint32_t type = 0;
    if (message.size() >= 4) std::memcpy(&type, message.data(), 4);
    return type;
}

unsigned long long pidOf(const HostRun& run) {
    const HostLine* line = run.first("server-pid");
    return line ? line->number("pid") : ~0ull;
}

}  // namespace

class ServerMode : public HostTest {};

TEST_F(ServerMode, SessionPipeRegistersAndTheGlobalOneIsNeverOpened) {
    TestPeer session({sessionMasterPipe()}, {L"--level", L"7"});
    TestPeer global({globalMasterPipe}, {L"--level", L"7"});
    HostRun run = runHost(
        {L"--options", L"0x1", L"--require-server", L"--init", L"app2", L"--server-pid", L"--send-message", L"7"});
    const HostLine* init = run.first("init");
    ASSERT_TRUE(init) << run.describe();
    EXPECT_EQ((*init)["hr"], "0x0") << run.describe();
    EXPECT_EQ(pidOf(run), session.processId());
    const HostLine* sent = run.first("send-message");
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["result"], "1");

    // The full application record follows the registration, then the host's message.
    std::vector<unsigned char> first = session.waitForRecord(L"message-1-1.bin");
    EXPECT_EQ(8u, typeOf(first));
    EXPECT_EQ(21576u, first.size());
    EXPECT_EQ(7u, typeOf(session.waitForRecord(L"message-1-2.bin")));
    EXPECT_TRUE(global.records(L"").empty()) << "the global master pipe was opened";
}

TEST_F(ServerMode, GlobalPipeServesWhenTheSessionPipeIsAbsentOrRefuses) {
    {
        TestPeer global({globalMasterPipe}, {L"--level", L"5"});
        HostRun run = runHost({L"--require-server", L"--init", L"app2", L"--server-pid"});
        EXPECT_EQ((*run.first("init"))["hr"], "0x0") << run.describe();
        EXPECT_EQ(pidOf(run), global.processId());
    }
    {
        TestPeer session({sessionMasterPipe()}, {L"--reply", L"wrong-tag"});
        TestPeer global({globalMasterPipe}, {L"--level", L"7"});
        HostRun run = runHost({L"--require-server", L"--init", L"app2", L"--server-pid"});
        EXPECT_EQ((*run.first("init"))["hr"], "0x0") << run.describe();
        EXPECT_EQ(pidOf(run), global.processId());
        EXPECT_TRUE(session.hasRecord(L"request-1.bin"));
    }
}

// No valid server: a required server gives E_NOINTERFACE within the bounds;
// without the requirement the handler protects the host in-process.
TEST_F(ServerMode, ServersThatFailRegistrationLeaveTheHostInProcess) {
    TestPeer session({sessionMasterPipe()}, {L"--reply", L"never"});
    TestPeer global({globalMasterPipe}, {L"--reply", L"zero-handle"});
    ULONGLONG start = GetTickCount64();
    HostRun required = runHost({L"--require-server", L"--init", L"app2", L"--server-pid"});
    EXPECT_LT(elapsedSince(start), 2 * ZEFR::RegistrationStepBound + Margin);
    EXPECT_EQ((*required.first("init"))["hr"], "0x80004002") << required.describe();
    EXPECT_EQ(pidOf(required), 0u);

    HostRun run = runHost({L"--options", L"0x11", L"--init", L"app2", L"--server-pid", L"--callbacks", L"2",
                           L"--report", L"size=260", L"--generate", L"kind=0"});
    EXPECT_EQ((*run.first("init"))["hr"], "0x0") << run.describe();
    EXPECT_EQ(pidOf(run), 0u);
    const HostLine* report = run.first("report");
    const HostLine* generate = run.first("generate");
    ASSERT_TRUE(report && generate) << run.describe();
    std::wstring expected = dumpPathFromReport(*report);
    EXPECT_EQ((*generate)["path"], narrowText(expected)) << "an in-process dump";
    EXPECT_EQ(dumpFiles(), std::vector<std::wstring>{expected});
}

// The server would write into the directory it is given: one that does
// not fit the registration whole is not registered, and the handler works
// in-process.
TEST_F(ServerMode, DumpDirectoryTooLongToRegisterLeavesTheHostInProcess) {
    TestPeer session({sessionMasterPipe()}, {L"--level", L"7"});
    // With the backslash and the 36-character identifier, 257 characters.
    std::wstring directory = dumpDirectory() + L"\\";
    directory += std::wstring(257 - 37 - directory.size(), L'd');
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
    HostRun required = runHostWithoutDirectory({L"--dir", directory, L"--require-server", L"--init", L"app2"});
    EXPECT_EQ((*required.first("init"))["hr"], "0x80004002") << required.describe();
    HostRun run = runHostWithoutDirectory({L"--dir", directory, L"--init", L"app2", L"--server-pid"});
    EXPECT_EQ((*run.first("init"))["hr"], "0x0") << run.describe();
    EXPECT_EQ(pidOf(run), 0u);
    EXPECT_TRUE(session.records(L"").empty()) << "nothing was sent";
}

TEST_F(ServerMode, CrashIsDumpedByTheServerAndTheHostIsTold) {
    TestPeer session({sessionMasterPipe()}, {L"--level", L"7"});
    HostRun run = runHost({L"--options", L"0x1", L"--require-server", L"--init", L"app2", L"--callbacks", L"2",
                           L"--report", L"size=260", L"--crash", L"access-violation"});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    const HostLine* report = run.first("report");
    const HostLine* crashing = run.first("crashing");
    const HostLine* filter = run.first("filter");
    const HostLine* crash2 = run.first("crash2");
    ASSERT_TRUE(report && crashing && filter && crash2) << run.describe();
    EXPECT_EQ(threadOf(filter), threadOf(crashing)) << "server mode dumps on the crashing thread";
    EXPECT_EQ((*crash2)["code"], "0xc0000005");
    EXPECT_EQ((*crash2)["dump_id"].rfind("peerdump-", 0), 0u) << run.describe();

    // The dump is in the handler's directory under the server's id.
    std::wstring directory = dumpDirectory() + L"\\" + wideText((*report)["report_id"]);
    std::wstring path = directory + L"\\" + wideText((*crash2)["dump_id"]) + L".dmp";
    EXPECT_EQ(dumpFiles(), std::vector<std::wstring>{path});
    minidump::MinidumpFile dump = readDump(path);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, kAccessViolation);
    EXPECT_EQ(dump.exception->threadId, threadOf(crashing));

    DumpRequestSeen seen = {};
    std::vector<unsigned char> bytes = session.waitForRecord(L"dump-1-1.bin");
    ASSERT_EQ(sizeof(seen), bytes.size());
    std::memcpy(&seen, bytes.data(), sizeof(seen));
    EXPECT_EQ(seen.threadId, threadOf(crashing));
    EXPECT_EQ(seen.exceptionCode, kAccessViolation);
    // The dump information went first: kind 3 with the crash's code.
    std::vector<unsigned char> information = session.waitForRecord(L"message-1-2.bin");
    ASSERT_EQ(3u, typeOf(information));
    ZEFR_DUMP_REQUEST_INFORMATION sent = {};
    std::memcpy(&sent, information.data() + 8, sizeof(sent));
    EXPECT_EQ(3u, sent.kind);
    EXPECT_EQ(kAccessViolation, sent.code);
}

TEST_F(ServerMode, OnDemandDumpGoesToTheServersPathAndIntoTheReport) {
    TestPeer session({sessionMasterPipe()}, {L"--level", L"7"});
    HostRun run =
        runHost({L"--options", L"0x11", L"--require-server", L"--init", L"app2", L"--callbacks", L"2", L"--generate",
                 L"pointers=record,code=0xE0000042", L"--generate", L"kind=5,rcode=42", L"--report", L"size=260"});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    std::vector<const HostLine*> generates = run.all("generate");
    const HostLine* report = run.first("report");
    ASSERT_TRUE(generates.size() == 2 && report) << run.describe();
    const HostLine* generate = generates[1];

    // The host's own exception pointers are dumped by the server too; the
    // request's kind (3, the library's own record) travels in the exception
    // record while the server reads it.
    minidump::MinidumpFile first = readDump(wideText((*generates[0])["path"]));
    ASSERT_TRUE(first.exception.has_value()) << run.describe();
    EXPECT_EQ(first.exception->code, 3u);
    EXPECT_EQ(first.exception->threadId, threadOf(generates[0]));
    EXPECT_NE((*generates[0])["path"], (*generate)["path"]);
    std::wstring directory = dumpDirectory() + L"\\" + wideText((*report)["report_id"]);
    std::string id = (*report)["dump_id"];
    EXPECT_EQ(id.rfind("peerdump-", 0), 0u) << "the report names the server's last dump\n" << run.describe();
    EXPECT_EQ((*generate)["path"], narrowText(directory + L"\\" + wideText(id) + L".dmp"));
    EXPECT_EQ((*report)["dir"], narrowText(dumpDirectory()));
    minidump::MinidumpFile dump = readDump(wideText((*generate)["path"]));
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, 5u);

    // The host's record went to the server before the request, stamped with
    // its time (messages: the application record, the first dump's
    // information, then this one's).
    std::vector<unsigned char> information = session.waitForRecord(L"message-1-3.bin");
    ASSERT_EQ(3u, typeOf(information));
    ZEFR_DUMP_REQUEST_INFORMATION sent = {};
    std::memcpy(&sent, information.data() + 8, sizeof(sent));
    EXPECT_EQ(5u, sent.kind);
    EXPECT_EQ(42u, sent.code);
    EXPECT_NE(0, sent.time[0]);
    DumpRequestSeen seen = {};
    std::vector<unsigned char> bytes = session.waitForRecord(L"dump-1-2.bin");
    ASSERT_EQ(sizeof(seen), bytes.size());
    std::memcpy(&seen, bytes.data(), sizeof(seen));
    EXPECT_EQ(42u, seen.assertion.type);
    EXPECT_EQ(std::wstring(L"Description unavailable"), std::wstring(seen.assertion.expression));
}

// A server that keeps one folder per user below a dump root says so in its
// reply: the host's report details then name that folder, where its dumps
// go, and not the directory the host named; an older server's reply (0)
// leaves them as they were.
TEST_F(ServerMode, ReportDetailsNameTheFolderTheServerPlacedTheDumpsIn) {
    velmor::lumo::String sid;
    ASSERT_TRUE(ZEFR::processUserSidText(sid));
    const std::wstring& own = dumpDirectory();
    uint32_t names = 0;  // the host's directory is the root: its names below the drive
    for (size_t i = 3; i <= own.size(); ++i)
        if (i == own.size() || own[i] == L'\\') ++names;
    struct Case {
        const char* name;
        uint32_t word;
        std::wstring directory;
    };
    const Case cases[] = {
        {"placed in the user's folder", ZEFR::DumpsInUserFolder | names,
         own + L"\\" + std::wstring(sid.text(), sid.length())},
        {"an older server", 0, own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReply reply;
        reply.dumpPlacement = c.word;
        FakeRegistrar registrar(sessionMasterPipe(), reply);
        ASSERT_TRUE(registrar.listening());
        HostRun run = runHost({L"--require-server", L"--init", L"app2", L"--server-pid", L"--report", L"size=260"});
        const HostLine* init = run.first("init");
        const HostLine* report = run.first("report");
        ASSERT_TRUE(init && report) << run.describe();
        EXPECT_EQ((*init)["hr"], "0x0") << run.describe();
        EXPECT_EQ(pidOf(run), GetCurrentProcessId());
        EXPECT_EQ((*report)["hr"], "0x0");
        EXPECT_EQ((*report)["dir"], narrowText(c.directory)) << run.describe();
        EXPECT_EQ((*report)["report_id"].size(), 36u) << run.describe();
        EXPECT_TRUE(registrar.acknowledged());
    }
}

// Where a server placed the dumps (a folder of the user's below its dump
// root), the host's maximum count holds as it does in the directory the host
// named: the oldest handler directories there go.
TEST_F(ServerMode, TheFolderTheServerPlacedTheDumpsInIsKeptToTheHostsCount) {
    velmor::lumo::String sid;
    ASSERT_TRUE(ZEFR::processUserSidText(sid));
    const std::wstring& own = dumpDirectory();
    uint32_t names = 0;
    for (size_t i = 3; i <= own.size(); ++i)
        if (i == own.size() || own[i] == L'\\') ++names;
    const std::wstring placed = own + L"\\" + std::wstring(sid.text(), sid.length());
    ASSERT_TRUE(CreateDirectoryW(placed.c_str(), nullptr));
    const wchar_t* const handlers[] = {L"00000000-0000-0000-0000-000000000001", L"00000000-0000-0000-0000-000000000002",
                                       L"00000000-0000-0000-0000-000000000003",
                                       L"00000000-0000-0000-0000-000000000004"};
    WORD year = 2001;
    for (const wchar_t* name : handlers) {
        const std::wstring path = placed + L"\\" + name;
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        HANDLE directory = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(directory, INVALID_HANDLE_VALUE);
        SYSTEMTIME when = {};
        when.wYear = year++;
        when.wMonth = 1;
        when.wDay = 1;
        FILETIME written = {};
        SystemTimeToFileTime(&when, &written);
        EXPECT_TRUE(SetFileTime(directory, nullptr, nullptr, &written));
        CloseHandle(directory);
    }
    FakeReply reply;
    reply.dumpPlacement = ZEFR::DumpsInUserFolder | names;
    FakeRegistrar registrar(sessionMasterPipe(), reply);
    ASSERT_TRUE(registrar.listening());
    HostRun run = runHost({L"--require-server", L"--max", L"2", L"--init", L"app2"});
    const HostLine* init = run.first("init");
    ASSERT_TRUE(init) << run.describe();
    EXPECT_EQ((*init)["hr"], "0x0") << run.describe();
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(narrowText(handlers[i]));
        const DWORD attributes = GetFileAttributesW((placed + L"\\" + handlers[i]).c_str());
        EXPECT_EQ(attributes != INVALID_FILE_ATTRIBUTES, i >= 2);
    }
}

TEST_F(ServerMode, ServerMessagesReachTheHostsMessageCallback) {
    TestPeer session({sessionMasterPipe()}, {L"--level", L"7", L"--serve-after-type", L"7", L"--server-message", L"1",
                                             L"--server-message", L"9", L"--server-message", L"1"});
    HostRun run = runHost({L"--options", L"0x1", L"--require-server", L"--init", L"app2", L"--callbacks", L"1",
                           L"--send-message", L"7", L"--wait-messages", L"2"});
    std::vector<const HostLine*> messages = run.all("message");
    ASSERT_EQ(messages.size(), 2u) << run.describe();
    EXPECT_EQ((*messages[0])["kind"], "1");
    EXPECT_EQ((*messages[0])["word0"], "0x0");
    EXPECT_EQ((*messages[1])["word0"], "0x2");
}

// Once registered, a server that dies on the request gives a failed dump
// within its bound, and the host's callback is told so.
TEST_F(ServerMode, ServerThatDiesOnTheRequestGivesAFailedDumpInTime) {
    TestPeer session({sessionMasterPipe()}, {L"--level", L"7", L"--dump", L"die"});
    ULONGLONG start = GetTickCount64();
    HostRun run = runHost({L"--options", L"0x1", L"--require-server", L"--init", L"app2", L"--callbacks", L"2",
                           L"--crash", L"access-violation"});
    EXPECT_LT(elapsedSince(start), ZEFR::DumpWaitBound + Margin);
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    const HostLine* crash2 = run.first("crash2");
    ASSERT_TRUE(crash2) << run.describe();
    EXPECT_EQ((*crash2)["dump_id"], "");
    EXPECT_TRUE(dumpFiles().empty());
}

// A handler that a server registered writes nothing itself: no handler
// thread, no dump names of its own; its dumps and report ids come from the
// server.
TEST(HandlerWithServer, LeavesTheDumpsToTheServer) {
    TestPeer session({sessionMasterPipe()}, {L"--level", L"7", L"--dump-writer", L"stub"});
    TemporaryDirectory dumps;
    zefr_test::Recorder recorder;
    auto handler = zefr_test::makeHandler(dumps.path(), recorder, 0);
    ASSERT_TRUE(handler->hasServerClient());
    EXPECT_EQ(session.processId(), handler->serverProcessId());
    EXPECT_FALSE(handler->hasHandlerThread());
    EXPECT_TRUE(handler->dumpPath().isEmpty());
    EXPECT_TRUE(handler->nextDumpId().isEmpty());
    EXPECT_TRUE(handler->dumpIdForReports().isEmpty());

    ZEFR_DUMP_REQUEST_INFORMATION request = {};
    request.kind = 3;
    EXPECT_TRUE(handler->dumpOnDemand(request));
    EXPECT_EQ(1, recorder.minidumpCalls);
    EXPECT_TRUE(recorder.lastSucceeded);
    EXPECT_EQ(zefr_test::str(handler->handlerDumpDirectory()), recorder.lastDumpDirectory);
    EXPECT_EQ(recorder.lastDumpId, zefr_test::str(handler->lastDumpId()));
    EXPECT_EQ(recorder.lastDumpId, zefr_test::str(handler->dumpIdForReports()));
    EXPECT_GT(fileSize(recorder.lastDumpDirectory + L"\\" + recorder.lastDumpId + L".dmp"), 0);
}
