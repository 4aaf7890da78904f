// Stack overflows of the C++ host (zefr::Protection, options
// 0x1|0x2|0x4|0x10|0x1000) registered with the real crash server: the
// recursions that left the crashing thread too little stack to send the dump
// request itself (4 KiB frames on the main thread; 8 KiB frames on the main
// thread and on a thread with a 64 KiB stack), each at a few phases of its
// frames against the end of the stack. Each must end the process with
// 0xC00000FD, within the run's bound, with one dump that the server wrote
// holding the crashing thread and its stack.
#include "tests/stack/OverflowHost.h"
#include "tests/stack/DumpedStack.h"
#include "tests/support/HostTest.h"
#include "tests/support/ServerProcess.h"

using namespace zefr_test;

namespace {

// Phases of the frames against the end of the stack: enough to meet the end
// at more than one place, few enough to keep the run short.
constexpr unsigned PhaseCount = 3;

class ServerOverflowDeath : public OverflowHostTest, public ::testing::WithParamInterface<Overflow> {};

TEST_P(ServerOverflowDeath, EndsWithItsCodeAndOneServerDumpOfTheCrashingThreadsStack) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    ASSERT_FALSE(server.waitForLog("ready pid=").empty()) << server.log();
    const Overflow& overflow = GetParam();
    std::vector<std::wstring> arguments = overflow.arguments();
    arguments.insert(arguments.begin(), L"--require-server");
    HostRun run = runOverflowHost(overflow.runtime, arguments);
    const HostLine* init = run.first("init");
    ASSERT_NE(init, nullptr) << run.describe();
    ASSERT_EQ(init->number("server_pid"), server.processId()) << run.describe() << server.log();

    expectOverflowDumpedWithItsStack(run, overflow.runtime);
    std::vector<std::wstring> files = findDumpFiles(dumps_.path());
    ASSERT_EQ(files.size(), 1u) << server.log();
    minidump::MinidumpFile dump = minidump::readMinidumpFile(files[0]);
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_NE(dump.threadIds->validity & ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS, 0u)
        << "the dump was not written by the server";
    EXPECT_EQ(server.countLog("dump pid="), 1u) << server.log();
}

std::string overflowName(const ::testing::TestParamInfo<Overflow>& info) { return info.param.name(); }

INSTANTIATE_TEST_SUITE_P(CppHostBesideTheServer, ServerOverflowDeath, ::testing::ValuesIn([] {
                             std::vector<Overflow> all;
                             for (Overflow overflow :
                                  {Overflow{OverflowRuntime::Ucrt, 4, 0, 0}, Overflow{OverflowRuntime::Ucrt, 8, 64, 0},
                                   Overflow{OverflowRuntime::Ucrt, 8, 0, 0}}) {
                                 std::vector<Overflow> phases = overflowsAtEveryPhase(
                                     overflow.runtime, overflow.frameKib, overflow.threadKib, PhaseCount);
                                 all.insert(all.end(), phases.begin(), phases.end());
                             }
                             return all;
                         }()),
                         overflowName);

}  // namespace
