// The master pipes under pressure: more connections at once than the idle
// instances, and connections that hold an instance without a word.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ServerFixture.h"

using namespace ZEFR;
using namespace zefr_test;

namespace {

// Opens the session master pipe as the library does: a busy pipe is tried
// again until 2 s have passed.
BoundedPipe openWithin2s(DWORD& error) {
    const ULONGLONG deadline = GetTickCount64() + 2000;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        BoundedPipe pipe = openMessagePipe(sessionMasterPipe(), left > 0 ? left : 1, error);
        if (pipe || error != ERROR_PIPE_BUSY || left == 0) return pipe;
    }
}

// Opens the session master pipe from many threads at the same moment and
// keeps every connection, so that none of them frees an instance for the
// others.
struct HeldConnections {
    std::vector<BoundedPipe> pipes;
    std::vector<DWORD> errors;
    std::vector<ULONGLONG> openedAt;

    explicit HeldConnections(size_t count) : pipes(count), errors(count, 0), openedAt(count, 0) {
        std::atomic<bool> go(false);
        std::vector<std::thread> openers;
        for (size_t i = 0; i < count; ++i) {
            openers.emplace_back([this, i, &go] {
                while (!go) Sleep(1);
                pipes[i] = openWithin2s(errors[i]);
                openedAt[i] = GetTickCount64();
            });
        }
        go = true;
        for (std::thread& opener : openers) opener.join();
    }

    size_t opened() const {
        size_t count = 0;
        for (const BoundedPipe& pipe : pipes)
            if (pipe) ++count;
        return count;
    }
};

// Twice the idle instances connect at once and none sends anything: every
// one still finds an instance, and a host registers meanwhile.
TEST_F(CrashServerTest, BurstBeyondTheIdleInstancesIsTakenOn) {
    auto server = startServer();
    HeldConnections held(40);
    size_t busy = 0;
    for (DWORD error : held.errors)
        if (error == ERROR_PIPE_BUSY) ++busy;
    EXPECT_EQ(held.opened(), held.pipes.size()) << busy << " found the pipe busy\n" << server->log();
    RawClient client;
    std::string why;
    EXPECT_TRUE(client.registerWith(registration(), why)) << why << server->log();
}

// A connection that sends no registration is closed after about a second,
// while a host that does register is served meanwhile.
TEST_F(CrashServerTest, SilentMasterConnectionIsClosedAfterAboutASecond) {
    auto server = startServer();
    HeldConnections held(8);
    ASSERT_EQ(held.opened(), held.pipes.size()) << server->log();
    RawClient client;
    std::string why;
    EXPECT_TRUE(client.registerWith(registration(), why)) << why << server->log();
    for (size_t i = 0; i < held.pipes.size(); ++i) {
        SCOPED_TRACE(i);
        uint8_t byte = 0;
        PipeResult ended = held.pipes[i].read(&byte, 1, 20000, "the server closing a silent connection");
        const ULONGLONG after = GetTickCount64() - held.openedAt[i];
        EXPECT_FALSE(ended.ok()) << "the server sent something";
        EXPECT_FALSE(ended.timedOut()) << ended.describe();
        // Not before its second, and well before the other steps' 5 s.
        EXPECT_GE(after, 800u);
        EXPECT_LT(after, 3500u);
    }
    // Each closing is logged; the lines may still be on their way.
    const ULONGLONG logBound = GetTickCount64() + 10000;
    while (server->countLog("no request in time") < held.pipes.size() && GetTickCount64() < logBound) Sleep(50);
    EXPECT_GE(server->countLog("no request in time"), held.pipes.size()) << server->log();
}

}  // namespace
