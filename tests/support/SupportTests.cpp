// The support library's own promises: a child that outlives its bound is
// killed and reported, a child never outlives its object, output waits end
// with the output, a silent pipe fails its operation in time, and a
// temporary directory goes with everything in it.
#include <gtest/gtest.h>

#include <windows.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/PipeIo.h"
#include "tests/support/TemporaryDirectory.h"

using namespace zefr_test;

namespace {

// A message-mode pipe of one instance that this test serves itself.
UniqueHandle makeMessagePipe(const std::wstring& name) {
    // The limit of one instance means a second client finds the pipe busy. The 4096-byte buffers
    // let the short messages of these tests be written before the other side reads.
    return UniqueHandle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                                         nullptr));
}

// A program that does nothing for a minute: the test peer, listening on a
// pipe of its own.
std::vector<std::wstring> idlePeer() {
    // The process id keeps test programs that run at the same time from sharing a pipe name.
    return {L"--pipe", L"\\\\.\\pipe\\zefr-support-test-" + std::to_wstring(GetCurrentProcessId()), L"--lifetime",
            L"60000"};
}

TEST(ChildProcess, IsKilledAtItsBoundAndSaysSo) {
    ULONGLONG start = GetTickCount64();
    ChildResult run = runChild(programBesideThisOne(L"zefr_test_peer.exe"), idlePeer(), 2000);
    ULONGLONG took = GetTickCount64() - start;
    EXPECT_TRUE(run.started) << run.describe();
    EXPECT_TRUE(run.timedOut) << run.describe();
    EXPECT_EQ(run.exitCode, 0xDEADu) << run.describe();
    // The limit lies between the 2 s bound and the peer's own 60 s lifetime, so a peer that simply
    // ran out would fail here.
    EXPECT_LT(took, 30000u) << "the bound was 2 s";
}

TEST(ChildProcess, NeverOutlivesItsObject) {
    UniqueHandle process;
    {
        ChildProcess child(programBesideThisOne(L"zefr_test_peer.exe"), idlePeer());
        ASSERT_TRUE(child.started());
        // Opened while the child still runs. The handle keeps the process object alive, so the
        // wait after the block cannot hit another process that was given the same id.
        process.reset(OpenProcess(SYNCHRONIZE, FALSE, child.processId()));
        ASSERT_TRUE(process);
        // Shows that the child was still running just before its object went away; otherwise the
        // last check would prove nothing.
        EXPECT_FALSE(child.waitForExit(500));
    }
    // Well under the peer's 60 s lifetime, so an end within 10 s is not its own.
    EXPECT_EQ(WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0) << "the child still runs";
}

TEST(ChildProcess, ReadsOutputAndExitCode) {
    // Without arguments the callback host prints its usage line and ends.
    ChildProcess child(programBesideThisOne(L"zefr_callback_host.exe"), std::vector<std::wstring>{});
    EXPECT_EQ(child.waitForOutputLine("usage", 30000), "usage");
    ChildResult run = child.runUntilExit(30000);
    EXPECT_FALSE(run.timedOut) << run.describe();
    EXPECT_EQ(run.exitCode, 2u) << run.describe();
    // Position 0 shows that the earlier wait for the line did not take it out of the collected
    // output.
    EXPECT_EQ(run.output.find("usage"), 0u) << run.describe();
}

TEST(ChildProcess, OutputWaitEndsWithTheOutput) {
    ChildProcess child(programBesideThisOne(L"zefr_callback_host.exe"), std::vector<std::wstring>{});
    ULONGLONG start = GetTickCount64();
    // The host ends at once; the wait must not take its whole bound.
    EXPECT_EQ(child.waitForOutputLine("never printed", 60000), "");
    // Half of the 60 s bound: staying below it means the wait ended because the output did.
    EXPECT_LT(GetTickCount64() - start, 30000u);
}

TEST(ChildProcess, StartFailureIsReported) {
    ChildResult run = runChild(programBesideThisOne(L"no-such-program.exe"), {}, 1000);
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.errors.find("CreateProcessW failed"), std::string::npos) << run.errors;
}

TEST(CommandLine, QuotesAsTheRuntimeUndoesIt) {
    // Only arguments that need quotes get them: "x" stays bare, the empty one becomes a pair of
    // quotes, and the inner quote gets a backslash. The final backslash of "end\" stays single
    // because no quote follows it.
    EXPECT_EQ(quoteCommandLine(L"C:\\a b\\p.exe", {L"x", L"two words", L"", L"q\"uote", L"end\\"}),
              L"\"C:\\a b\\p.exe\" x \"two words\" \"\" \"q\\\"uote\" end\\");
    // Here the space forces quotes, so the final backslash is doubled; a single one would escape
    // the closing quote and run the argument on.
    EXPECT_EQ(quoteCommandLine(L"p", {L"with space\\"}), L"p \"with space\\\\\"");
}

TEST(BoundedPipe, ReadOfASilentPipeFailsWithinItsBound) {
    std::wstring name = L"\\\\.\\pipe\\zefr-support-silent-" + std::to_wstring(GetCurrentProcessId());
    UniqueHandle server = makeMessagePipe(name);
    ASSERT_TRUE(server);
    DWORD error = 0;
    // The new pipe instance accepts a client without a ConnectNamedPipe call on the server's side.
    BoundedPipe client = openMessagePipe(name, 2000, error);
    ASSERT_TRUE(client) << error;
    char buffer[16];
    ULONGLONG start = GetTickCount64();
    PipeResult read = client.read(buffer, sizeof(buffer), 500, "a message that never comes");
    EXPECT_TRUE(read.timedOut()) << read.describe();
    EXPECT_LT(GetTickCount64() - start, 10000u);
    // Expects the full 500 ms, so the test must have at least that much of its time left when the
    // read starts.
    EXPECT_EQ(read.describe(), "a message that never comes: not within 500 ms");
    // The pipe still works after the cancelled read.
    BoundedPipe serverEnd(std::move(server));
    // The write can complete before anyone reads, because four bytes fit the pipe's buffer. The
    // cancelled read must be over by now, or it could take this message instead of the read below.
    EXPECT_TRUE(serverEnd.write("ping", 4, 2000, "the server's message").ok());
    read = client.read(buffer, sizeof(buffer), 2000, "the server's message");
    EXPECT_TRUE(read.ok()) << read.describe();
    EXPECT_EQ(read.bytes, 4u);
}

TEST(BoundedPipe, TransactionWithAServerThatNeverAnswersFails) {
    std::wstring name = L"\\\\.\\pipe\\zefr-support-mute-" + std::to_wstring(GetCurrentProcessId());
    UniqueHandle server = makeMessagePipe(name);
    ASSERT_TRUE(server);
    DWORD error = 0;
    BoundedPipe client = openMessagePipe(name, 2000, error);
    ASSERT_TRUE(client) << error;
    char reply[16];
    // The seven request bytes fit the buffer, so it is the missing reply that uses up the bound.
    PipeResult answered = client.transact("request", 7, reply, sizeof(reply), 500, "the reply");
    EXPECT_TRUE(answered.timedOut()) << answered.describe();
}

TEST(TemporaryDirectory, GoesWithEverythingInItLongPathsAndReadOnlyFilesToo) {
    std::wstring path;
    {
        TemporaryDirectory directory;
        path = directory.path();
        std::wstring deep = L"\\\\?\\" + path;
        for (int level = 0; level < 12; ++level) {
            deep += L"\\a-directory-name-of-some-length";
            ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
        }
        ASSERT_GT(deep.size(), 300u);
        writeFileBytes(deep + L"\\file.dmp", {1, 2, 3});
        writeFileBytes(directory / L"read-only.txt", {4});
        // Windows refuses to delete a read-only file, so the clean-up has to deal with the
        // attribute first.
        ASSERT_TRUE(SetFileAttributesW((directory / L"read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
        EXPECT_EQ(findDumpFiles(L"\\\\?\\" + path).size(), 1u);
        // Two entries at the top, the first nested directory and read-only.txt. A count through
        // all levels would give 14, whereas findDumpFiles has to descend to find its one file.
        EXPECT_EQ(countEntries(path), 2);
        EXPECT_EQ(readFileBytes(deep + L"\\file.dmp"), (std::vector<uint8_t>{1, 2, 3}));
    }
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << "the directory is still there";
}

}  // namespace
