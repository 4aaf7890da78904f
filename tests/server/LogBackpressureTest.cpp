// The crash server with a standard error and a standard output that nobody
// reads: once its log and its answers are far more than a pipe holds, it
// still registers clients, acknowledges their messages, writes their dumps
// and resumes them; what it could not write is dropped and counted, and
// comes out, with the count, as soon as somebody reads again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostRun.h"
#include "RawClient.h"
#include "ServerFixture.h"
#include "ServerProcess.h"
#include "tools/minidump/MinidumpFile.h"

using namespace ZEFR;
using namespace ZEFR::servertest;

namespace {

bool makePipe(UniqueHandle& readEnd, UniqueHandle& writeEnd, bool childReads) {
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &attributes, 0)) return false;
    readEnd.reset(read);
    writeEnd.reset(write);
    // Only the server's end is inherited, and only by the server.
    SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// zefrCrashServer.exe whose standard error and standard output this test
// leaves unread until startReading().
class UnreadServer {
public:
    UnreadServer() {
        UniqueHandle inputRead, errorWrite, outputWrite;
        if (!makePipe(inputRead, input_, true) || !makePipe(errors_.readEnd, errorWrite, false) ||
            !makePipe(output_.readEnd, outputWrite, false))
            return;
        std::wstring program = programBeside(L"zefrCrashServer.exe");
        std::wstring commandLine = L"\"" + program + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inputRead.get();
        startup.hStdOutput = outputWrite.get();
        startup.hStdError = errorWrite.get();
        PROCESS_INFORMATION started = {};
        if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &startup, &started))
            return;
        CloseHandle(started.hThread);
        process_.reset(started.hProcess);
    }

    ~UnreadServer() {
        if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) kill();
        for (Stream* stream : {&errors_, &output_})
            if (stream->reader.joinable()) stream->reader.join();
    }

    bool started() const { return static_cast<bool>(process_); }
    bool running() const { return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

    // Ends the server: every pipe operation waiting on it fails then.
    void kill() {
        TerminateProcess(process_.get(), 99);
        WaitForSingleObject(process_.get(), 10000);
    }

    void command(const std::string& line) {
        std::string text = line + "\n";
        DWORD written = 0;
        WriteFile(input_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }

    // From now on both streams are read to their end.
    void startReading() {
        for (Stream* stream : {&errors_, &output_})
            stream->reader = std::thread([this, stream] {
                char buffer[65536];
                for (DWORD got = 0;
                     ReadFile(stream->readEnd.get(), buffer, sizeof(buffer), &got, nullptr) && got != 0;) {
                    std::lock_guard<std::mutex> hold(lock_);
                    stream->text.append(buffer, got);
                    changed_.notify_all();
                }
            });
    }

    // The first complete line that holds the text, or an empty text when
    // none came within the bound.
    std::string waitForLog(const std::string& text, DWORD bound) { return waitFor(errors_, text, bound); }
    std::string waitForOutput(const std::string& text, DWORD bound) { return waitFor(output_, text, bound); }

    std::string log() {
        std::lock_guard<std::mutex> hold(lock_);
        return errors_.text;
    }

    // The exit code, or STILL_ACTIVE when it did not end within the bound.
    DWORD waitForExit(DWORD bound) {
        DWORD code = STILL_ACTIVE;
        if (WaitForSingleObject(process_.get(), bound) == WAIT_OBJECT_0) GetExitCodeProcess(process_.get(), &code);
        return code;
    }

private:
    struct Stream {
        UniqueHandle readEnd;
        std::string text;
        std::thread reader;
    };

    std::string waitFor(Stream& stream, const std::string& text, DWORD bound) {
        std::unique_lock<std::mutex> hold(lock_);
        std::string line;
        changed_.wait_for(hold, std::chrono::milliseconds(bound), [&] {
            size_t at = stream.text.find(text);
            if (at == std::string::npos) return false;
            size_t end = stream.text.find('\n', at);
            if (end == std::string::npos) return false;
            size_t begin = stream.text.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            line = stream.text.substr(begin, end - begin);
            return true;
        });
        return line;
    }

    UniqueHandle process_, input_;
    Stream errors_, output_;
    std::mutex lock_;
    std::condition_variable changed_;
};

// Registers on a thread of its own: the registration's transaction has no
// bound of its own, so a server that does not answer in time is ended, which
// ends the transaction too.
bool registerWithin(RawClient& client, const Registration& registration, UnreadServer& server, DWORD bound,
                    std::string& why) {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false, registered = false;
    std::thread worker([&] {
        bool result = client.registerWith(registration, why);
        std::lock_guard<std::mutex> hold(lock);
        registered = result;
        done = true;
        changed.notify_all();
    });
    bool inTime = false;
    {
        std::unique_lock<std::mutex> hold(lock);
        inTime = changed.wait_for(hold, std::chrono::milliseconds(bound), [&] { return done; });
    }
    if (!inTime) server.kill();
    worker.join();
    if (!inTime) why = "no registration within " + std::to_string(bound) + " ms (" + why + ")";
    return inTime && registered;
}

unsigned long long numberAfter(const std::string& line, const std::string& key) {
    size_t at = line.find(key);
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

constexpr DWORD RegistrationBound = 20000;
constexpr DWORD MessageBound = 20000;  // one message's acknowledgement
constexpr DWORD ChildBound = 150000;   // a crashing client, its dump included
constexpr ULONGLONG FloodMilliseconds = 120000;
constexpr int FloodClients = 6;
constexpr int FloodMessages = 1500;  // about 1.2 MB of log: many times a pipe, twice what the server queues
constexpr int ListEvery = 8;         // and about 1 MB of answers
constexpr int CrashingClients = 6;

class UnreadServerTest : public CrashServerTest {
protected:
    UnreadServerTest() {
        // Each message and each line of a list carries 259 characters of
        // three UTF-8 bytes each.
        for (size_t i = 0; i + 1 < PipeTextCharacters; ++i) text[i] = L'\u2603';
        text[PipeTextCharacters - 1] = L'\0';
    }

    // Registers the clients; the first registration also waits for the
    // server to listen. Their registrations alone are more log than a pipe
    // holds here.
    void registerClients() {
        Registration r = registration();
        r.applicationName = text;
        for (int i = 0; i < FloodClients; ++i) {
            clients[i] = std::make_unique<RawClient>();
            std::string why;
            bool registered = false;
            for (int attempt = 0; attempt < 300 && !registered && server.running(); ++attempt) {
                registered = registerWithin(*clients[i], r, server, RegistrationBound, why);
                if (!registered) Sleep(100);
            }
            ASSERT_TRUE(registered) << "client " << i << ": " << why;
        }
    }

    UnreadServer server;
    wchar_t text[PipeTextCharacters];
    std::unique_ptr<RawClient> clients[FloodClients];
};

TEST_F(UnreadServerTest, ServesOnWhileNobodyReadsItsLogOrItsAnswers) {
    ASSERT_TRUE(server.started());
    registerClients();
    if (HasFatalFailure()) return;

    const size_t lineBytes =
        std::string("zefrCrashServer: message pid=" + std::to_string(GetCurrentProcessId()) + " type=2 text=\"")
            .size() +
        3 * (PipeTextCharacters - 1) + 2;
    const ULONGLONG floodEnd = GetTickCount64() + FloodMilliseconds;
    for (int i = 0; i < FloodMessages; ++i) {
        ASSERT_TRUE(clients[i % FloodClients]->sendMessage(HostTextMessage, text, sizeof(text), MessageBound))
            << "message " << i << " of " << FloodMessages << " was not acknowledged within " << MessageBound
            << " ms, after about " << i * lineBytes << " bytes of log: the server waits on its standard error";
        if (i % ListEvery == 0) server.command("list");
        ASSERT_LT(GetTickCount64(), floodEnd)
            << "only " << i << " of " << FloodMessages << " messages in " << FloodMilliseconds << " ms";
    }
    const unsigned long long floodMilliseconds = GetTickCount64() - (floodEnd - FloodMilliseconds);
    int sent = FloodMessages;

    // Clients that register now, crash and ask for their dumps: the server
    // suspends each for its dump while the log stays full, and the line a
    // client prints after the dump shows that it ran again.
    std::vector<HostRun> runs(CrashingClients);
    std::vector<std::thread> children;
    std::atomic<int> running{CrashingClients};
    HostRunOptions options;
    options.timeoutMilliseconds = ChildBound;
    for (int i = 0; i < CrashingClients; ++i)
        children.emplace_back([&, i] {
            runs[i] = runProgram(programBeside(L"zefr_server_test_client.exe"),
                                 {L"crash", dumps.path() + L"\\c" + std::to_wstring(i)}, options);
            --running;
        });
    // More log while they are frozen, paced so as not to slow their dumps.
    bool acknowledged = true;
    for (int i = 0; running > 0 && acknowledged && i < FloodMessages; ++i, ++sent) {
        acknowledged = clients[i % FloodClients]->sendMessage(HostTextMessage, text, sizeof(text), MessageBound);
        Sleep(10);
    }
    for (std::thread& child : children) child.join();
    EXPECT_TRUE(acknowledged) << "a message during the dumps was not acknowledged within " << MessageBound << " ms";

    for (int i = 0; i < CrashingClients; ++i) {
        SCOPED_TRACE("crashing client " + std::to_string(i));
        const HostRun& run = runs[i];
        ASSERT_FALSE(run.timedOut) << "the client did not end within " << ChildBound << " ms\n" << run.describe();
        ASSERT_NE(run.first("registered"), nullptr) << run.describe();
        const HostLine* dumped = run.first("dump");
        ASSERT_NE(dumped, nullptr) << "no dump line: the client was not resumed\n" << run.describe();
        EXPECT_EQ((*dumped)["outcome"], "done") << run.describe();
        EXPECT_EQ(run.exitCode, 0xE0u) << run.describe();
        std::wstring path = wideText((*dumped)["directory"]) + L"\\" + wideText((*dumped)["id"]) + L".dmp";
        minidump::MinidumpFile dump = minidump::readMinidumpFile(path);
        ASSERT_TRUE(dump.exception.has_value()) << narrowText(path);
        EXPECT_EQ(dump.exception->code, 0xC0000005u);
        EXPECT_EQ(dump.exception->threadId, run.first("crashing")->number("thread"));
    }
    EXPECT_EQ(findDumpFiles(dumps.path()).size(), static_cast<size_t>(CrashingClients));

    // Read at last: what waited comes out, with the count of what did not fit,
    // and the server answers and ends as usual.
    server.startReading();
    const std::string dropped = server.waitForLog("log-dropped lines=", 60000);
    ASSERT_FALSE(dropped.empty()) << "no log-dropped line";
    EXPECT_EQ(dropped.rfind("zefrCrashServer: log-dropped lines=", 0), 0u) << dropped;
    EXPECT_GT(numberAfter(dropped, "lines="), 0u) << dropped;
    const std::string outputDropped = server.waitForOutput("output-dropped lines=", 60000);
    ASSERT_FALSE(outputDropped.empty()) << "no output-dropped line";
    EXPECT_GT(numberAfter(outputDropped, "lines="), 0u) << outputDropped;
    server.command("after-the-stall");
    EXPECT_FALSE(server.waitForOutput("unknown command: after-the-stall", 60000).empty());
    server.command("quit");
    EXPECT_EQ(server.waitForExit(60000), 0u) << "the server did not end within 60 s";
    EXPECT_FALSE(server.waitForLog("ended clients=", 60000).empty());

    // Whole lines only, and every message is either in the log or counted.
    const std::string log = server.log();
    unsigned long long messageLines = 0, droppedLines = 0;
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = log.substr(begin, end - begin);
        ASSERT_EQ(line.rfind("zefrCrashServer: ", 0), 0u) << "a broken line: " << line.substr(0, 200);
        if (line.find(" type=2 text=") != std::string::npos) ++messageLines;
        if (line.rfind("zefrCrashServer: log-dropped lines=", 0) == 0) droppedLines += numberAfter(line, "lines=");
    }
    EXPECT_GE(messageLines + droppedLines, static_cast<unsigned long long>(sent));
    EXPECT_LT(messageLines, static_cast<unsigned long long>(sent));
    printf("messages sent %d, logged %llu; log lines dropped %llu; flood %llu ms\n", sent, messageLines, droppedLines,
           floodMilliseconds);
}

// Asked to end while its streams are full and unread, the server gives up on
// them after a bound instead of waiting for a reader.
TEST_F(UnreadServerTest, EndsInTimeWhileNobodyReadsItsLogOrItsAnswers) {
    ASSERT_TRUE(server.started());
    registerClients();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 20; ++i) server.command("list");
    ASSERT_TRUE(clients[0]->sendMessage(HostTextMessage, text, sizeof(text), MessageBound))
        << "no acknowledgement within " << MessageBound << " ms";
    const ULONGLONG asked = GetTickCount64();
    server.command("quit");
    EXPECT_EQ(server.waitForExit(60000), 0u) << "the server did not end within 60 s";
    printf("ended %llu ms after quit\n", GetTickCount64() - asked);
}

}  // namespace
