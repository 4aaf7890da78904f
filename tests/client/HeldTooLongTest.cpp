// A server that lives but holds its client suspended: this test plays the
// server (it suspends the requesting thread) and the watcher (it calls
// onWatch with times of its choosing), so the bound is shown without waiting
// it out.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "client/ThreadResumption.h"
#include "tests/support/TemporaryDirectory.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using velmor::lumo::osdep::UniqueHandle;
using ZEFR::HeldWithoutProgressBound;
using ZEFR::ThreadResumption;

namespace {

constexpr DWORD StepBound = 10000;

// The requesting thread: begins a request, says so, and ends it once told.
struct Requester {
    ThreadResumption* resumption = nullptr;
    UniqueHandle begun{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle finish{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    volatile LONG failed = -1;  // what endRequest said

    static DWORD WINAPI run(void* self) {
        auto& r = *static_cast<Requester*>(self);
        r.resumption->beginRequest();
        SetEvent(r.begun.get());
        WaitForSingleObject(r.finish.get(), StepBound);
        InterlockedExchange(&r.failed, r.resumption->endRequest() ? 1 : 0);
        return 0;
    }
};

// The thread's suspend count, read as the server would have to: by changing it.
DWORD suspendCount(HANDLE thread) {
    const DWORD count = SuspendThread(thread);
    ResumeThread(thread);
    return count;
}

void appendTo(const std::wstring& path) {
    UniqueHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << "cannot open the dump file, error " << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), "dump", 4, &written, nullptr));
}

class HeldTooLong : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(resumption.prepare());
        resumption.watchDumpDirectory(dumps.path().c_str());
        requester.resumption = &resumption;
        thread.reset(CreateThread(nullptr, 0, &Requester::run, &requester, 0, nullptr));
        ASSERT_TRUE(thread);
        ASSERT_EQ(WaitForSingleObject(requester.begun.get(), StepBound), WAIT_OBJECT_0)
            << "awaited: the request to begin";
        // The server takes the request and suspends the process.
        ASSERT_EQ(SuspendThread(thread.get()), 0u);
    }
    void TearDown() override {
        if (!thread) return;
        // Undone as often as it was suspended; an ended thread gives -1.
        for (DWORD count = suspendCount(thread.get()); count != 0 && count != static_cast<DWORD>(-1); --count)
            ResumeThread(thread.get());
        SetEvent(requester.finish.get());
        EXPECT_EQ(WaitForSingleObject(thread.get(), StepBound), WAIT_OBJECT_0) << "awaited: the requester's end";
    }
    // Ends the request and says whether it counted as failed.
    bool endedAsFailed() {
        SetEvent(requester.finish.get());
        EXPECT_EQ(WaitForSingleObject(thread.get(), StepBound), WAIT_OBJECT_0) << "awaited: the requester's end";
        return requester.failed == 1;
    }

    zefr_test::TemporaryDirectory dumps;
    ThreadResumption resumption;
    Requester requester;
    UniqueHandle thread;
};

TEST_F(HeldTooLong, WatcherResumesTheProcessOnceTheDumpStallsPastTheBound) {
    const ULONGLONG start = 1000000;
    EXPECT_FALSE(resumption.onWatch(start));
    EXPECT_FALSE(resumption.onWatch(start + HeldWithoutProgressBound - 1));
    EXPECT_EQ(suspendCount(thread.get()), 1u) << "resumed before the bound";

    // The dump grows: the bound runs again from here.
    appendTo(dumps / L"0123.tmp");
    const ULONGLONG grown = start + HeldWithoutProgressBound + 10;
    EXPECT_FALSE(resumption.onWatch(grown));
    EXPECT_FALSE(resumption.onWatch(grown + HeldWithoutProgressBound - 1));
    EXPECT_EQ(suspendCount(thread.get()), 1u) << "resumed although the dump grew";

    EXPECT_TRUE(resumption.onWatch(grown + HeldWithoutProgressBound));
    EXPECT_EQ(suspendCount(thread.get()), 0u) << "still suspended past the bound";
    EXPECT_TRUE(endedAsFailed()) << "a dump held past the bound must count as failed";
}

TEST_F(HeldTooLong, ServerThatResumesInTimeLeavesTheRequestToIt) {
    const ULONGLONG start = 1000000;
    EXPECT_FALSE(resumption.onWatch(start));
    ResumeThread(thread.get());
    EXPECT_FALSE(endedAsFailed());
    // A late look finds no request outstanding.
    EXPECT_FALSE(resumption.onWatch(start + 10 * HeldWithoutProgressBound));
}

TEST_F(HeldTooLong, WithoutADirectoryTheBoundRunsFromTheRequest) {
    ThreadResumption blind;
    ASSERT_TRUE(blind.prepare());
    blind.watchDumpDirectory((dumps / L"missing").c_str());
    // This fixture's request belongs to `resumption`; a second requester
    // would only repeat it, so the blind one is shown on its own thread.
    Requester second;
    second.resumption = &blind;
    UniqueHandle other(CreateThread(nullptr, 0, &Requester::run, &second, 0, nullptr));
    ASSERT_TRUE(other);
    ASSERT_EQ(WaitForSingleObject(second.begun.get(), StepBound), WAIT_OBJECT_0) << "awaited: the request to begin";
    ASSERT_EQ(SuspendThread(other.get()), 0u);
    EXPECT_FALSE(blind.onWatch(5000));
    appendTo(dumps / L"elsewhere.tmp");
    EXPECT_FALSE(blind.onWatch(5000 + HeldWithoutProgressBound - 1));
    EXPECT_TRUE(blind.onWatch(5000 + HeldWithoutProgressBound));
    EXPECT_EQ(suspendCount(other.get()), 0u);
    SetEvent(second.finish.get());
    EXPECT_EQ(WaitForSingleObject(other.get(), StepBound), WAIT_OBJECT_0) << "awaited: the requester's end";
    EXPECT_EQ(second.failed, 1);
    ResumeThread(thread.get());
}

}  // namespace
