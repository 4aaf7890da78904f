// The life of a listening pipe's callers, driven from this test's own queue
// with owners that do what an owner may do with a message, or nothing at
// all: every caller ends in an answer or a close within its step's bound,
// also when the owner does not understand it, and every instance ends
// within its bound once the server stops.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "server/ListeningPipe.h"
#include "server/OverlappedOperations.h"
#include "server/PipeSecurity.h"
#include "server/ServerLog.h"
#include "server/ServerOptions.h"
#include "tests/support/Deadline.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace ZEFR::server;
using velmor::lumo::osdep::UniqueHandle;

namespace {

constexpr DWORD ReadBound = 500;  // the test owner's bound for a caller's message

std::wstring freshPipeName() {
    static int serial = 0;
    return L"\\\\.\\pipe\\zefr-listening-pipe-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++serial);
}

// A caller, as a control client would be: message mode, overlapped, and
// asked without waiting what its end of the pipe shows.
struct Caller {
    UniqueHandle pipe;
    DWORD openError = 0;

    explicit Caller(const std::wstring& name) {
        pipe.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr));
        if (!pipe) {
            openError = GetLastError();
            return;
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
    }

    // The message goes into the pipe's buffer: the write never waits.
    bool send(const std::string& message) {
        OVERLAPPED overlapped = {};
        UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        overlapped.hEvent = event.get();
        DWORD written = 0;
        if (!WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        return GetOverlappedResult(pipe.get(), &overlapped, &written, TRUE) && written == message.size();
    }
    // The server has let this caller go (what it answered may still wait).
    bool closedByServer() const {
        DWORD available = 0;
        return !PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr) && available == 0;
    }
    // The answer waiting in the pipe, or empty.
    std::string answer() const {
        char buffer[256];
        DWORD read = 0, available = 0;
        if (!PeekNamedPipe(pipe.get(), buffer, sizeof(buffer), &read, &available, nullptr)) return std::string();
        return std::string(buffer, read);
    }
};

// The owner's callbacks, each set by the test; the defaults read one message
// and do nothing with it.
struct TestOwner : ListeningPipePolicy {
    std::function<void(ListeningPipe&, PipeInstance&)> connected = [](ListeningPipe& pipe, PipeInstance& instance) {
        pipe.read(instance, 1024, ReadBound);
    };
    std::function<void(ListeningPipe&, PipeInstance&, const std::string&, DWORD)> message;
    std::function<void(ListeningPipe&, PipeInstance&)> holdExpired;
    int callersEnded = 0;

    void onConnected(ListeningPipe& pipe, PipeInstance& instance) override { connected(pipe, instance); }
    void onRead(ListeningPipe& pipe, PipeInstance& instance, const uint8_t* bytes, DWORD size, DWORD error) override {
        if (message) message(pipe, instance, std::string(reinterpret_cast<const char*>(bytes), size), error);
    }
    void onWritten(ListeningPipe&, PipeInstance&, DWORD) override {}
    void onHoldExpired(ListeningPipe& pipe, PipeInstance& instance) override {
        if (holdExpired) holdExpired(pipe, instance);
    }
    void onCallerEnded(ListeningPipe&, PipeInstance&) override { ++callersEnded; }
};

class ListeningPipeTest : public ::testing::Test {
protected:
    ListeningPipeTest()
        : log(true),
          context(options, log),
          queue(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)),
          operations(queue.get()),
          name(freshPipeName()) {
        context.queue = queue.get();
    }
    ~ListeningPipeTest() override {
        if (pipe) pipe->cancelAll();
        pipe.reset();
    }

    int start(DWORD initial, DWORD maximum) {
        const ListeningPipeShape shape = {"test", initial, maximum, PipeUsers::AnyLocalUser, ControlPipeIo};
        pipe = std::make_unique<ListeningPipe>(context, operations, security, name, shape, owner);
        return pipe->start();
    }

    // Runs the pipe's side, as the server's loop does, until the condition
    // holds or the bound passes; false then.
    bool pumpUntil(const std::function<bool()>& condition, DWORD bound) {
        const ULONGLONG end = GetTickCount64() + zefr_test::boundWithinTest(bound);
        for (;;) {
            if (condition()) return true;
            if (GetTickCount64() >= end) return false;
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            if (GetQueuedCompletionStatus(queue.get(), &bytes, &key, &overlapped, 20) && key == KeyObject &&
                (bytes & 0xff) == WaitIoDone) {
                IoCompletion done = operations.complete(reinterpret_cast<uintptr_t>(overlapped));
                if (done.operation) pipe->onIo(*done.operation, done.error, done.bytes);
            }
            pipe->checkDeadlines(GetTickCount64());
        }
    }
    // Lets the pipe take up what the callers did.
    void pumpFor(DWORD milliseconds) {
        pumpUntil([] { return false; }, milliseconds);
    }

    ServerOptions options;
    ServerLog log;
    ServerContext context;
    UniqueHandle queue;
    OverlappedOperations operations;
    PipeSecurity security;
    const std::wstring name;
    TestOwner owner;
    std::unique_ptr<ListeningPipe> pipe;
};

void answerWith(ListeningPipe& pipe, PipeInstance& instance, const std::string& text, DWORD bound) {
    pipe.answer(instance, text.data(), text.size(), bound);
}

// Whatever the owner does with a message, the caller ends in an answer or a
// close within the bound of the step it was left in.
TEST_F(ListeningPipeTest, EveryCallerEndsInAnAnswerOrACloseWithinItsBound) {
    struct Case {
        const char* what;
        std::string message;  // what the caller sends; "-" for nothing
        std::function<void(ListeningPipe&, PipeInstance&, const std::string&, DWORD)> onMessage;
        std::function<void(ListeningPipe&, PipeInstance&)> onHoldExpired;
        const char* answer;  // what the caller finds, or "" for a close without one
        DWORD bound;         // by when the caller is let go
    };
    auto hold = [](ListeningPipe& pipe, PipeInstance& instance, const std::string&, DWORD) {
        pipe.hold(instance, 300);
    };
    const Case cases[] = {
        {"a message the owner does nothing with", "?", nullptr, nullptr, "", 300},
        {"an empty message the owner does nothing with", "", nullptr, nullptr, "", 300},
        {"a caller that sends nothing", "-", nullptr, nullptr, "", ReadBound + 300},
        {"a message held, and nothing done when the hold ends", "dump", hold, nullptr, "", 300 + 300},
        {"a message of the owner's size and more", std::string(2000, 'x'), nullptr, nullptr, "", 300},
        {"a message held, and answered when the hold ends", "dump", hold,
         [](ListeningPipe& pipe, PipeInstance& instance) { answerWith(pipe, instance, "late", 400); }, "late",
         300 + 400 + 300},
        {"a message answered, whose caller never reads nor closes", "status",
         [](ListeningPipe& pipe, PipeInstance& instance, const std::string&, DWORD) {
             answerWith(pipe, instance, "now", 400);
         },
         nullptr, "now", 400 + 300},
        {"a second step begun while one runs is refused", "twice",
         [](ListeningPipe& pipe, PipeInstance& instance, const std::string&, DWORD error) {
             if (error != 0) return;  // the second read's end: nothing more
             EXPECT_TRUE(pipe.read(instance, 16, 400));
             EXPECT_FALSE(pipe.read(instance, 16, 400));
         },
         nullptr, "", 400 + 300},
    };
    ASSERT_EQ(start(1, 1), ExitClean);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        owner.message = c.onMessage;
        owner.holdExpired = c.onHoldExpired;
        const int endedBefore = owner.callersEnded;
        Caller caller(name);
        ASSERT_TRUE(caller.pipe) << "error " << caller.openError;
        if (c.message != "-") {
            ASSERT_TRUE(caller.send(c.message));
        }
        const ULONGLONG sent = GetTickCount64();
        // Generous beside the bound: only an end that never comes fails.
        EXPECT_TRUE(pumpUntil([&] { return caller.closedByServer() || !caller.answer().empty(); }, c.bound + 5000))
            << "the caller was neither answered nor let go";
        EXPECT_EQ(caller.answer(), c.answer);
        // Answered or not, the caller is let go, and the instance listens again.
        EXPECT_TRUE(pumpUntil([&] { return !pipe->hasCallers() && pipe->listeningCount() == 1; }, c.bound + 5000))
            << "the instance still has its caller after " << GetTickCount64() - sent << " ms";
        EXPECT_EQ(owner.callersEnded, endedBefore + 1);
    }
}

// The answer to a message longer than the owner takes stays in the pipe
// until the caller closes its end or the bound passes, while the rest of
// that message is read and dropped.
TEST_F(ListeningPipeTest, AnswerToALongMessageWaitsForTheCallersClose) {
    constexpr DWORD AnswerBound = 1500;
    owner.message = [](ListeningPipe& pipe, PipeInstance& instance, const std::string&, DWORD error) {
        if (error == ERROR_MORE_DATA) answerWith(pipe, instance, "too long", AnswerBound);
    };
    ASSERT_EQ(start(1, 1), ExitClean);
    Caller caller(name);
    ASSERT_TRUE(caller.pipe) << "error " << caller.openError;
    ASSERT_TRUE(caller.send(std::string(3 * 4096 + 100, 'x')));
    ASSERT_TRUE(pumpUntil([&] { return !caller.answer().empty(); }, 5000)) << "no answer";
    const ULONGLONG answered = GetTickCount64();
    EXPECT_EQ(caller.answer(), "too long");
    EXPECT_TRUE(pumpUntil([&] { return caller.closedByServer(); }, AnswerBound + 5000));
    EXPECT_GE(GetTickCount64() - answered, AnswerBound / 2) << "the answer went before the caller could read it";
    EXPECT_TRUE(pumpUntil([&] { return !pipe->hasCallers(); }, 5000));
}

// Stopped with callers in every state, the pipe has none left once the
// longest bound has passed, and then no instance; cancelled, at once.
TEST_F(ListeningPipeTest, EveryInstanceEndsWithinItsBoundOnceStopped) {
    struct Case {
        const char* what;
        bool cancel;  // cancelAll, else stopListening
        DWORD bound;
    };
    const Case cases[] = {
        {"no new callers", false, 3000 + 1000},
        {"everything cancelled", true, ListeningPipe::CancelMilliseconds + 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        owner = TestOwner();
        owner.connected = [](ListeningPipe& pipe, PipeInstance& instance) { pipe.read(instance, 1024, 3000); };
        owner.message = [](ListeningPipe& pipe, PipeInstance& instance, const std::string& text, DWORD) {
            if (text == "hold") pipe.hold(instance, 3000);
            if (text == "answer") answerWith(pipe, instance, "answered", 3000);
        };
        ASSERT_EQ(start(4, 4), ExitClean);
        // One caller reading, one held, one whose answer waits unread.
        Caller silent(name), held(name), unread(name);
        ASSERT_TRUE(silent.pipe && held.pipe && unread.pipe);
        ASSERT_TRUE(held.send("hold"));
        ASSERT_TRUE(unread.send("answer"));
        ASSERT_TRUE(pumpUntil([&] { return !unread.answer().empty(); }, 5000));
        ASSERT_TRUE(pipe->hasCallers());

        const ULONGLONG stopped = GetTickCount64();
        if (c.cancel)
            pipe->cancelAll();
        else
            pipe->stopListening();
        EXPECT_TRUE(pumpUntil([&] { return !pipe->hasCallers() && pipe->instanceCount() == 0; }, c.bound + 5000))
            << "callers left " << pipe->hasCallers() << ", instances left " << pipe->instanceCount();
        EXPECT_LE(GetTickCount64() - stopped, c.bound + 1000);
        EXPECT_TRUE(silent.closedByServer() && held.closedByServer() && unread.closedByServer());
        Caller late(name);
        EXPECT_FALSE(late.pipe) << "a caller was taken after the stop";
        pipe.reset();
    }
}

// An answer meant for a caller that is gone finds nobody, also when the
// same instance has taken the next caller meanwhile.
TEST_F(ListeningPipeTest, LateAnswerFindsNoLaterCaller) {
    PipeCallerId first;
    bool firstHeld = false;
    owner.message = [&](ListeningPipe& pipe, PipeInstance& instance, const std::string&, DWORD) {
        if (!firstHeld) {
            first = instance.callerId();
            firstHeld = true;
            pipe.hold(instance, 200);
        } else {
            pipe.hold(instance, 5000);
        }
    };
    ASSERT_EQ(start(1, 1), ExitClean);
    {
        Caller caller(name);
        ASSERT_TRUE(caller.send("first"));
        ASSERT_TRUE(pumpUntil([&] { return firstHeld && pipe->waitingForOwner(first) != nullptr; }, 5000));
        // The hold ends with nothing done: the caller goes.
        ASSERT_TRUE(pumpUntil([&] { return caller.closedByServer(); }, 5000));
    }
    Caller next(name);
    ASSERT_TRUE(next.pipe) << "error " << next.openError;
    ASSERT_TRUE(next.send("next"));
    ASSERT_TRUE(pumpUntil([&] { return pipe->hasCallers() && pipe->listeningCount() == 0; }, 5000));
    pumpFor(100);
    EXPECT_EQ(pipe->waitingForOwner(first), nullptr);
}

// A burst of callers doubles the instances up to the limit; once the
// callers are gone the pipe shrinks back to its first instances.
TEST_F(ListeningPipeTest, InstancesGrowInABurstAndShrinkAfter) {
    owner.connected = [](ListeningPipe& pipe, PipeInstance& instance) { pipe.read(instance, 1024, 60000); };
    ASSERT_EQ(start(2, 8), ExitClean);
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(pumpUntil([&] { return pipe->listeningCount() > 0; }, 5000)) << "no instance for caller " << i;
        callers.push_back(std::make_unique<Caller>(name));
        ASSERT_TRUE(callers.back()->pipe) << "caller " << i << ": error " << callers.back()->openError;
        ASSERT_TRUE(pumpUntil([&] { return pipe->instanceCount() - pipe->listeningCount() == callers.size(); }, 5000))
            << "caller " << i << " was not taken";
    }
    EXPECT_EQ(pipe->instanceCount(), 8u);
    Caller beyond(name);
    EXPECT_EQ(beyond.openError, static_cast<DWORD>(ERROR_PIPE_BUSY)) << "a ninth instance beside the limit of 8";
    callers.clear();
    EXPECT_TRUE(pumpUntil([&] { return pipe->instanceCount() == 2 && pipe->listeningCount() == 2; }, 5000))
        << "instances " << pipe->instanceCount() << ", listening " << pipe->listeningCount();
}

// Another owner of the name is told before any instance is made: one that
// made the name first (with no instance limit, which a system that does not
// enforce FILE_FLAG_FIRST_PIPE_INSTANCE lets through), or one that holds
// the name's server object.
TEST_F(ListeningPipeTest, AnotherOwnerOfTheNameIsTold) {
    struct Case {
        const char* what;
        bool pipeName;  // else the server object
    };
    for (const Case& c : {Case{"the pipe name", true}, Case{"the server object", false}}) {
        SCOPED_TRACE(c.what);
        const std::wstring squatted = freshPipeName();
        UniqueHandle squatter(c.pipeName
                                  ? CreateNamedPipeW(squatted.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr)
                                  : CreateMutexW(nullptr, FALSE, ListeningPipe::serverObjectName(squatted).c_str()));
        ASSERT_TRUE(squatter) << GetLastError();
        const ListeningPipeShape shape = {"test", 2, 2, PipeUsers::AnyLocalUser, ControlPipeIo};
        ListeningPipe taken(context, operations, security, squatted, shape, owner);
        EXPECT_EQ(taken.start(), ExitPipeOwned);
        EXPECT_EQ(taken.instanceCount(), 0u);
    }
}

}  // namespace
