// What the stack tests share: zefr_stack_host run against the test's own
// dump directory, and the checks of the budget and of the dump it leaves.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/HostRun.h"
#include "tests/support/HostTest.h"

namespace zefr_test {

// The stack that the library's filter may take on the crashing thread
// before the dump exists, system calls included, in either mode. Under Wine a
// stack overflow leaves the filter about 3 to 5 KiB with frames of 8 KiB.
constexpr size_t CrashPathStackBudget = 4096;
// What the budget test leaves the filter.
constexpr size_t StackLeftForTheFilter = 16 * 1024;

class StackHostTest : public HostTest {
protected:
    HostRun runStackHost(std::vector<std::wstring> arguments) {
        arguments.insert(arguments.begin(), {L"--dir", dumpDirectory()});
        HostRun run = runProgram(programBesideThisOne(L"zefr_stack_host.exe"), arguments);
        EXPECT_FALSE(run.timedOut) << run.describe();
        return run;
    }

    // The one dump in the directory, of this exception on the crashing thread.
    void expectOneDumpOf(uint32_t code, const HostRun& run) {
        std::vector<std::wstring> files = dumpFiles();
        ASSERT_EQ(files.size(), 1u) << run.describe();
        minidump::MinidumpFile dump = readDump(files[0]);
        ASSERT_TRUE(dump.exception.has_value()) << run.describe();
        EXPECT_EQ(dump.exception->code, code);
        const HostLine* crashing = run.first("crashing");
        ASSERT_NE(crashing, nullptr) << run.describe();
        EXPECT_EQ(dump.exception->threadId, crashing->number("thread"));
    }

    // The filter ran from a frame with 16 KiB left, wrote its dump and took
    // no more than the budget.
    void expectFilterWithinBudget(const HostRun& run) {
        const HostLine* filter = run.first("filter");
        ASSERT_NE(filter, nullptr) << run.describe();
        EXPECT_EQ((*filter)["positioned"], "1") << run.describe();
        EXPECT_EQ((*filter)["result"], "1") << "EXCEPTION_EXECUTE_HANDLER after a written dump" << run.describe();
        EXPECT_EQ((*filter)["reached_floor"], "0") << run.describe();
        EXPECT_LE(filter->number("left"), StackLeftForTheFilter) << run.describe();
        EXPECT_GE(filter->number("left"), StackLeftForTheFilter - 512) << run.describe();
        EXPECT_LE(filter->number("used"), CrashPathStackBudget) << run.describe();
        EXPECT_EQ(run.exitCode, 0u) << run.describe();
        expectOneDumpOf(0xC0000005u, run);
    }
};

}  // namespace zefr_test
