// Dumps inside dumps: an on-demand dump asked for from the crash callback of
// another, and a real crash during an on-demand dump. Each dump keeps what it
// is: an on-demand dump never ends the process and reports its path, a crash
// dump ends it under option 0x1000.
#include "tests/support/HostTest.h"

#include <algorithm>

using namespace zefr_test;

class NestedDumps : public HostTest {};

TEST_F(NestedDumps, OnDemandDumpInsideAnotherKeepsTheOuterOnDemand) {
    // The outer dump is written on the calling thread (kind 1), so its crash
    // callback runs there and asks for an inner one, which a callback never
    // gets: the outer dump stays on-demand, reports its path and 0x1000 does
    // not end the process.
    HostRun run = runHost({L"--options", L"0x1011", L"--init", L"app2", L"--callbacks", L"2", L"--crash-callback",
                           L"generate-once", L"--generate", L"kind=1"});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    ASSERT_NE(run.first("exit"), nullptr) << "option 0x1000 ended the process\n" << run.describe();
    const HostLine* outer = run.first("generate");
    const HostLine* inner = run.first("inner-generate");
    ASSERT_TRUE(outer && inner) << run.describe();
    std::vector<std::wstring> dumps = dumpFiles();
    ASSERT_EQ(dumps.size(), 1u) << run.describe();
    EXPECT_EQ((*inner)["path"], "");
    EXPECT_EQ((*inner)["result"], "0");
    EXPECT_EQ(wideText((*outer)["path"]), dumps[0]);
    readDump(dumps[0]);
}

TEST_F(NestedDumps, CrashDuringAnOnDemandDumpIsACrashDump) {
    // The crash callback of the on-demand dump faults once, on the calling
    // thread: that crash is dumped as a crash, and 0x1000 ends the process.
    HostRun run = runHost({L"--options", L"0x1011", L"--init", L"app2", L"--callbacks", L"2", L"--crash-callback",
                           L"crash-once", L"--generate", L"kind=1"});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    EXPECT_EQ(run.first("generate"), nullptr) << run.describe();
    std::vector<const HostLine*> callbacks = run.all("crash2");
    ASSERT_EQ(callbacks.size(), 2u) << run.describe();
    EXPECT_EQ((*callbacks[0])["code"], "0x1") << "the on-demand dump's made-up code is its kind";
    EXPECT_EQ((*callbacks[1])["code"], "0xc0000005");
    EXPECT_EQ((*callbacks[1])["request"], "none") << "a crash dump carries no request record";
    std::vector<std::wstring> dumps = dumpFiles();
    ASSERT_EQ(dumps.size(), 2u) << run.describe();
    int crashDumps = 0;
    for (const std::wstring& path : dumps) {
        minidump::MinidumpFile dump = readDump(path);
        if (dump.exception.has_value() && dump.exception->code == kAccessViolation) ++crashDumps;
    }
    EXPECT_EQ(crashDumps, 1);
}
