// The library's crash path with little stack left, beside the real crash
// server: the dump request and its messages stay within the crash path's
// budget, and a stack overflow that the server dumped ends the process.
#include "tests/stack/StackHostTest.h"
#include "tests/support/ServerProcess.h"

using namespace zefr_test;

namespace {

TEST_F(StackHostTest, FilterBesideTheServerFitsInItsBudget) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    ASSERT_FALSE(server.waitForLog("ready pid=").empty()) << server.log();
    HostRun run =
        runStackHost({L"--require-server", L"--filter-with-stack-left", std::to_wstring(StackLeftForTheFilter)});
    const HostLine* init = run.first("init");
    ASSERT_NE(init, nullptr) << run.describe();
    ASSERT_EQ((*init)["hr"], "0x0") << run.describe() << server.log();
    EXPECT_EQ(init->number("server_pid"), server.processId()) << run.describe();
    EXPECT_FALSE(server.waitForLog("dump pid=").empty()) << server.log();
    expectFilterWithinBudget(run);
}

// As in-process: frames of 6 KiB leave the filter the stack for the dump
// request but the system too little to end the process.
TEST_F(StackHostTest, StackOverflowBesideTheServerEndsTheProcessWithItsCode) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    ASSERT_FALSE(server.waitForLog("ready pid=").empty()) << server.log();
    HostRun run = runStackHost({L"--require-server", L"--overflow-thread", L"64", L"6"});
    EXPECT_EQ(run.exitCode, kStackOverflow) << run.describe() << server.log();
    EXPECT_EQ(run.first("thread-ended"), nullptr) << run.describe();
    expectOneDumpOf(kStackOverflow, run);
}

}  // namespace
