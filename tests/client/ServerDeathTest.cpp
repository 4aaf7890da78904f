// A crash server killed while it writes a host's dump: the host, which the
// server suspended for the dump, runs again and ends with its crash within
// a bound, without a dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/CrashServerClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HostTest.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/Text.h"

using namespace zefr_test;

namespace {

class ServerDeath : public HostTest {};

}  // namespace

TEST_F(ServerDeath, ServerKilledDuringADumpLeavesTheHostToEndWithItsCrash) {
    // Milliseconds from the host's last line before its crash to the kill:
    // while the server takes the request, and while its writer works.
    for (DWORD delay : {300u, 1000u}) {
        SCOPED_TRACE(delay);
        ServerProcess server;
        ASSERT_FALSE(server.waitForLog("ready pid=").empty()) << server.log();
        ChildProcess host(programBesideThisOne(L"zefr_test_host.exe"),
                          {L"--dir", dumpDirectory(), L"--options", L"0x1001", L"--require-server", L"--init", L"app2",
                           L"--callbacks", L"2", L"--server-pid", L"--crash", L"access-violation"});
        ASSERT_FALSE(host.waitForOutputLine("crashing", 60000).empty()) << host.output() << server.log();
        Sleep(delay);
        server.kill();
        // The host waited no longer for the dump than its bound, once it ran
        // again.
        const DWORD bound = ZEFR::DumpWaitBound + 20000;
        EXPECT_TRUE(host.waitForExit(bound)) << "the host still runs " << bound << " ms after the kill\n"
                                             << host.output();
        EXPECT_EQ(kAccessViolation, host.exitCode()) << host.output();
        // The host's crash callback ran, told of no dump.
        std::vector<HostLine> lines = parseHostOutput(host.output());
        bool toldOfNoDump = false;
        for (const HostLine& line : lines) {
            if (line.event == "crash2") toldOfNoDump = line["dump_id"].empty();
        }
        EXPECT_TRUE(toldOfNoDump) << host.output();
        host.kill();
    }
}
