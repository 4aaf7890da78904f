// Which threads the server suspends for a dump: only threads that belong to
// the client when they are opened, whatever ids it was given. The ids stand
// for a snapshot's, taken before one of them ended and was given to a thread
// of another process.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "server/SuspendedThreads.h"
#include "tests/support/ChildProcess.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using velmor::lumo::osdep::UniqueHandle;
using ZEFR::server::SuspendedThreads;
using zefr_test::ChildOptions;
using zefr_test::ChildProcess;

namespace {

// A thread of this process that only waits until the object goes.
class WaitingThread {
public:
    WaitingThread() : release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        std::promise<DWORD> started;
        std::future<DWORD> id = started.get_future();
        thread_ = std::thread([this, &started] {
            started.set_value(GetCurrentThreadId());
            WaitForSingleObject(release_.get(), INFINITE);
        });
        id_ = id.get();
    }
    ~WaitingThread() {
        SetEvent(release_.get());
        thread_.join();
    }
    DWORD id() const { return id_; }

private:
    UniqueHandle release_;
    std::thread thread_;
    DWORD id_ = 0;
};

// How many times the thread is suspended now (-1: it cannot be opened).
int suspendCount(DWORD threadId) {
    UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, threadId));
    if (!thread) return -1;
    const DWORD before = SuspendThread(thread.get());
    if (before == static_cast<DWORD>(-1)) return -1;
    ResumeThread(thread.get());
    return static_cast<int>(before);
}

std::vector<DWORD> threadsOf(DWORD processId) {
    std::vector<DWORD> ids;
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry))
        if (entry.th32OwnerProcessID == processId) ids.push_back(entry.th32ThreadID);
    return ids;
}

// Another process of the test's own: the system's command interpreter,
// waiting for commands on an input that the test never writes.
std::unique_ptr<ChildProcess> startOtherProcess() {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    ChildOptions options;
    options.writableInput = true;
    return std::make_unique<ChildProcess>(std::wstring(system, length) + L"\\cmd.exe", std::vector<std::wstring>{L"/q"},
                                          options);
}

TEST(SuspendedThreads, OnlyThreadsThatBelongToTheProcessWhenOpenedAreSuspended) {
    WaitingThread own;
    std::unique_ptr<ChildProcess> other = startOtherProcess();
    ASSERT_TRUE(other->started()) << other->errors();
    const std::vector<DWORD> otherThreads = threadsOf(other->processId());
    ASSERT_FALSE(otherThreads.empty());
    const DWORD self = GetCurrentProcessId();

    struct Case {
        const char* name;
        DWORD processId;
        std::vector<DWORD> threadIds;
        DWORD leftRunning;
        size_t suspended;  // threads held suspended
        int ownCount;      // the waiting thread's suspend count meanwhile
        int otherCount;    // the other process's first thread's
    };
    const Case cases[] = {
        {"a thread of the process", self, {own.id()}, 0, 1, 1, 0},
        {"an id now of another process's thread", other->processId(), {own.id()}, 0, 0, 0, 0},
        {"the other process's thread named as this one's", self, {otherThreads[0]}, 0, 0, 0, 0},
        {"a mixed list", self, {otherThreads[0], own.id(), otherThreads[0]}, 0, 1, 1, 0},
        {"the thread left running", self, {own.id()}, own.id(), 0, 0, 0},
        {"no process", 0, {own.id()}, 0, 0, 0, 0},
        {"the other process's own threads", other->processId(), otherThreads, 0, otherThreads.size(), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SuspendedThreads held = SuspendedThreads::suspendThreads(c.processId, c.threadIds, c.leftRunning);
            EXPECT_EQ(held.count(), c.suspended);
            EXPECT_EQ(suspendCount(own.id()), c.ownCount);
            EXPECT_EQ(suspendCount(otherThreads[0]), c.otherCount);
        }
        // Resumed when the object goes.
        EXPECT_EQ(suspendCount(own.id()), 0);
        EXPECT_EQ(suspendCount(otherThreads[0]), 0);
    }
}

TEST(SuspendedThreads, ASnapshotOfAProcessSuspendsItsThreadsButTheOneLeftRunning) {
    WaitingThread own;
    std::unique_ptr<ChildProcess> other = startOtherProcess();
    ASSERT_TRUE(other->started()) << other->errors();
    const std::vector<DWORD> otherThreads = threadsOf(other->processId());
    ASSERT_FALSE(otherThreads.empty());
    for (DWORD leftRunning : {DWORD(0), otherThreads[0]}) {
        SCOPED_TRACE(leftRunning == 0 ? "none left running" : "the first left running");
        {
            SuspendedThreads held = SuspendedThreads::suspendProcess(other->processId(), leftRunning);
            EXPECT_EQ(held.count(), otherThreads.size() - (leftRunning == 0 ? 0 : 1));
            for (DWORD id : otherThreads) EXPECT_EQ(suspendCount(id), id == leftRunning ? 0 : 1) << "thread " << id;
            EXPECT_EQ(suspendCount(own.id()), 0);
        }
        for (DWORD id : otherThreads) EXPECT_EQ(suspendCount(id), 0) << "thread " << id;
    }
}

}  // namespace
