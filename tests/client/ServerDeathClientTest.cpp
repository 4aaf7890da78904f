// A server that dies while it holds this process suspended for a dump: the
// test plays that server's part (it suspends the threads, leaving the
// client's watcher running) and kills the peer. The client resumes what the
// server suspended, and nothing else.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "TestPeer.h"
#include "client/CrashServerClient.h"
#include "tests/support/TemporaryDirectory.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace zefr_test;

namespace {

using velmor::lumo::String;
using velmor::lumo::osdep::UniqueHandle;
using ZEFR::CrashServerClient;

const UUID DeathClientId = {0x11121314, 0x1516, 0x1718, {0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20}};
constexpr DWORD OutcomeBound = 20000;

struct Spinning {
    volatile LONG counter = 0;
    volatile LONG stop = 0;
};

DWORD WINAPI spin(void* parameter) {
    auto* spinning = static_cast<Spinning*>(parameter);
    while (!spinning->stop) {
        InterlockedIncrement(&spinning->counter);
        Sleep(5);
    }
    return 0;
}

struct Request {
    CrashServerClient* client;
    volatile LONG outcome = -1;  // -1 while the call runs
};

DWORD WINAPI requestDump(void* parameter) {
    auto* request = static_cast<Request*>(parameter);
    wchar_t directory[260], id[260];
    bool written = request->client->requestDump(nullptr, nullptr, directory, id, nullptr);
    InterlockedExchange(&request->outcome, written ? 1 : 0);
    return 0;
}

// The thread's suspend count, left as it was.
DWORD suspendCount(HANDLE thread) {
    DWORD count = SuspendThread(thread);
    ResumeThread(thread);
    return count;
}

struct DeathCase {
    const char* what;
    bool requestOutstanding;
    bool serverSuspends;  // the dead server had suspended the threads (not the watcher)
};

void PrintTo(const DeathCase& c, std::ostream* out) { *out << c.what; }

class ServerDeathClientTest : public ::testing::TestWithParam<DeathCase> {
protected:
    std::wstring master_ = privatePipeName(L"master");
    std::wstring messagePipe_ = privatePipeName(L"messages");
    TemporaryDirectory dumps_;
};

TEST_P(ServerDeathClientTest, OnlyWhatTheDeadServerSuspendedIsResumed) {
    const DeathCase& c = GetParam();
    Spinning spinning, stillSpinning;
    UniqueHandle running(CreateThread(nullptr, 0, &spin, &spinning, 0, nullptr));
    // Suspended by the host itself before any request: stays so.
    UniqueHandle held(CreateThread(nullptr, 0, &spin, &stillSpinning, CREATE_SUSPENDED, nullptr));
    ASSERT_TRUE(running && held);
    // Once, at the end or on the way out of a failed assertion.
    auto release = [&] {
        if (spinning.stop) return;
        spinning.stop = stillSpinning.stop = 1;
        while (ResumeThread(running.get()) > 1) {}
        while (ResumeThread(held.get()) > 1) {}
        EXPECT_EQ(WaitForSingleObject(running.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(held.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    };
    struct ReleaseOnExit {
        const std::function<void()> release;
        ~ReleaseOnExit() { release(); }
    } releaseOnExit{release};

    TestPeer peer({master_}, {L"--dump", L"ignore"});
    std::unique_ptr<CrashServerClient> client(
        new CrashServerClient(String(master_.c_str()), String(messagePipe_.c_str()), 0, DeathClientId,
                              String((dumps_.path() + L"\\handler").c_str()), nullptr));
    ASSERT_TRUE(client->connectAndRegister(nullptr));

    Request request{client.get()};
    UniqueHandle requesting;
    if (c.requestOutstanding) {
        requesting.reset(CreateThread(nullptr, 0, &requestDump, &request, 0, nullptr));
        ASSERT_TRUE(requesting);
        ASSERT_FALSE(peer.waitForRecord(L"dump-1-1.bin").empty());
    }
    if (c.serverSuspends) {
        if (requesting) SuspendThread(requesting.get());
        SuspendThread(running.get());
        SuspendThread(held.get());
    }
    const ULONGLONG killed = GetTickCount64();
    peer.kill();

    if (c.requestOutstanding) {
        const ULONGLONG deadline = killed + OutcomeBound;
        while (request.outcome < 0 && GetTickCount64() < deadline) Sleep(10);
        const bool ended = request.outcome >= 0;
        // Let the threads go, so that the test itself can end.
        if (!ended && requesting) ResumeThread(requesting.get());
        ASSERT_TRUE(ended) << "the request still waits " << OutcomeBound << " ms after the server died";
        EXPECT_EQ(request.outcome, 0);
        if (requesting) {
            EXPECT_EQ(WaitForSingleObject(requesting.get(), OutcomeBound), static_cast<DWORD>(WAIT_OBJECT_0));
        }
        EXPECT_EQ(suspendCount(running.get()), 0u);
        // Resumed, the spinning thread moves its counter within the bound.
        const LONG before = spinning.counter;
        const ULONGLONG moved = GetTickCount64() + OutcomeBound;
        while (spinning.counter == before && GetTickCount64() < moved) Sleep(1);
        EXPECT_NE(spinning.counter, before) << "awaited: the resumed thread to run";
    } else {
        // The watcher has seen the server end: nothing may have changed.
        Sleep(1000);
        EXPECT_EQ(suspendCount(running.get()), 1u);
    }
    // The host's own suspension, and nothing more, is left.
    EXPECT_EQ(suspendCount(held.get()), c.serverSuspends && !c.requestOutstanding ? 2u : 1u);
    EXPECT_EQ(stillSpinning.counter, 0);
    release();
}

const DeathCase deathCases[] = {
    {"RequestOutstanding", true, true},
    {"RequestOutstandingNothingSuspended", true, false},
    {"NoRequest", false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServerDeathClientTest, ::testing::ValuesIn(deathCases),
                         [](const ::testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.what); });

}  // namespace
