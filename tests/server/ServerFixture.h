// What the tests that start a crash server share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

    TemporaryDirectory dumps;
};

}  // namespace zefr_test
