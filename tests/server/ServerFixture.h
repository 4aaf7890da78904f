// What the tests that start a crash server share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/HostRun.h"
#include "tests/support/RawClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace zefr_test {

inline std::string pidText(DWORD pid) { return "pid=" + std::to_string(pid) + " "; }

class CrashServerTest : public ::testing::Test {
protected:
    // Starts a server and waits until it listens.
    std::unique_ptr<ServerProcess> startServer(const std::vector<std::wstring>& arguments = {}) {
        auto server = std::make_unique<ServerProcess>(arguments);
        EXPECT_TRUE(server->started());
        EXPECT_FALSE(server->waitForLog("ready pid=").empty()) << server->log();
        return server;
    }

    Registration registration() {
        Registration r;
        r.dumpDirectory = dumps.path() + L"\\app";
        return r;
    }

    // Starts count test clients, each with a directory of its own below
    // dumps; once all have registered they crash at the same moment. Returns
    // their runs once every one has ended.
    std::vector<HostRun> crashTogether(ServerProcess& server, int count) {
        std::wstring eventName = L"zefr-server-storm-" + std::to_wstring(GetCurrentProcessId());
        UniqueHandle start(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
        EXPECT_TRUE(start);
        std::vector<HostRun> runs(count);
        std::vector<std::thread> children;
        for (int i = 0; i < count; ++i)
            children.emplace_back([&, i] {
                runs[i] = runProgram(programBesideThisOne(L"zefr_server_test_client.exe"),
                                     {L"crash", dumps.path() + L"\\c" + std::to_wstring(i), eventName});
            });
        for (int waited = 0; server.countLog("registered pid=") < static_cast<size_t>(count) && waited < 600; ++waited)
            Sleep(100);
        EXPECT_EQ(server.countLog("registered pid="), static_cast<size_t>(count)) << server.log();
        SetEvent(start.get());
        for (std::thread& child : children) child.join();
        return runs;
    }

    TemporaryDirectory dumps;
};

}  // namespace zefr_test
