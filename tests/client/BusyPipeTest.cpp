// The client against a pipe whose instances are all taken: clients that
// start at the same moment all get an instance within the busy bound, as
// the instances come free one after another.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "TestPeer.h"
#include "client/CrashServerClient.h"
#include "tests/support/Deadline.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using velmor::lumo::osdep::UniqueHandle;
using ZEFR::CrashServerClient;

namespace {

// Bounds are asserted with this much room on a loaded machine.
constexpr ULONGLONG Margin = 10000;

// A pipe server of a few instances, each holding every client it takes for
// a while and then listening again, until the test ends.
class SlowPipeServer {
public:
    SlowPipeServer(const std::wstring& name, DWORD instances, DWORD holdMs) : name_(name), holdMs_(holdMs) {
        for (DWORD i = 0; i < instances; ++i) {
            UniqueHandle pipe(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, instances, 4096,
                                               4096, 0, nullptr));
            EXPECT_TRUE(pipe) << "CreateNamedPipeW: " << GetLastError();
            if (!pipe) return;
            std::unique_ptr<Instance> instance(new Instance{this, std::move(pipe), UniqueHandle()});
            instance->thread.reset(CreateThread(nullptr, 0, &serve, instance.get(), 0, nullptr));
            EXPECT_TRUE(instance->thread);
            instances_.push_back(std::move(instance));
        }
    }
    ~SlowPipeServer() {
        SetEvent(stop_.get());
        for (auto& instance : instances_) {
            if (instance->thread) {
                EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(instance->thread.get(), 30000));
            }
        }
    }
    SlowPipeServer(const SlowPipeServer&) = delete;
    SlowPipeServer& operator=(const SlowPipeServer&) = delete;

    long served() const { return served_.load(); }

private:
    struct Instance {
        SlowPipeServer* server;
        UniqueHandle pipe;
        UniqueHandle thread;
    };

    static DWORD WINAPI serve(void* parameter) {
        Instance& instance = *static_cast<Instance*>(parameter);
        SlowPipeServer& server = *instance.server;
        UniqueHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        for (;;) {
            OVERLAPPED overlapped = {};
            overlapped.hEvent = connected.get();
            ResetEvent(connected.get());
            BOOL done = ConnectNamedPipe(instance.pipe.get(), &overlapped);
            DWORD error = done ? ERROR_PIPE_CONNECTED : GetLastError();
            if (error == ERROR_IO_PENDING) {
                HANDLE objects[2] = {server.stop_.get(), connected.get()};
                if (WaitForMultipleObjects(2, objects, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                    CancelIoEx(instance.pipe.get(), &overlapped);
                    DWORD bytes = 0;
                    GetOverlappedResult(instance.pipe.get(), &overlapped, &bytes, TRUE);
                    return 0;
                }
                DWORD bytes = 0;
                error = GetOverlappedResult(instance.pipe.get(), &overlapped, &bytes, FALSE) ? ERROR_PIPE_CONNECTED
                                                                                             : GetLastError();
            }
            if (error == ERROR_PIPE_CONNECTED) {
                ++server.served_;
                // The stop event ends the hold early.
                if (WaitForSingleObject(server.stop_.get(), server.holdMs_) == WAIT_OBJECT_0) return 0;
            }
            DisconnectNamedPipe(instance.pipe.get());
        }
    }

    std::wstring name_;
    DWORD holdMs_;
    UniqueHandle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<long> served_{0};
    std::vector<std::unique_ptr<Instance>> instances_;
};

struct BurstClient {
    const std::wstring* name;
    HANDLE start;
    bool connected = false;
    ULONGLONG took = 0;
};

DWORD WINAPI connectAtStart(void* parameter) {
    BurstClient& client = *static_cast<BurstClient*>(parameter);
    WaitForSingleObject(client.start, 30000);
    ULONGLONG begin = GetTickCount64();
    UniqueHandle pipe = CrashServerClient::connectToPipe(client.name->c_str());
    client.took = GetTickCount64() - begin;
    client.connected = static_cast<bool>(pipe);
    return 0;
}

}  // namespace

// Every client of a burst waits for an instance again when another client
// took the one it woke for, and gets one well within the bound, as the
// server frees them fast enough for all.
TEST(BusyPipe, BurstOfClientsAllGetAnInstanceWithinTheBound) {
    constexpr DWORD Instances = 2;
    constexpr DWORD HoldMs = 30;
    constexpr size_t Clients = 24;  // about 360 ms of the server's time
    std::wstring name = privatePipeName(L"burst");
    SlowPipeServer server(name, Instances, HoldMs);
    UniqueHandle start(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<BurstClient> clients(Clients, BurstClient{&name, start.get()});
    std::vector<UniqueHandle> threads;
    for (BurstClient& client : clients) {
        threads.emplace_back(CreateThread(nullptr, 0, &connectAtStart, &client, 0, nullptr));
        ASSERT_TRUE(threads.back());
    }
    SetEvent(start.get());
    for (UniqueHandle& thread : threads)
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.get(), zefr_test::boundWithinTest(30000)));
    size_t connected = 0;
    for (const BurstClient& client : clients) {
        if (client.connected) ++connected;
        EXPECT_LT(client.took, ZEFR::PipeBusyWaitBound + Margin);
    }
    EXPECT_EQ(Clients, connected) << server.served() << " connections served";
}
