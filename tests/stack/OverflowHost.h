// Runs the C++ overflow hosts (OverflowHostMain.cpp) and checks the dump of
// their stack overflow, in-process and beside the crash server.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/HostRun.h"
#include "tests/support/TemporaryDirectory.h"

namespace zefr_test {

enum class OverflowRuntime { Ucrt, Msvcrt };

// What the host's own overflow handler ends the process with (the host's
// HostOverflowExitCode).
constexpr DWORD HostOverflowExitCode = 0x0F0F0F0F;

// One overflow: the host's runtime, the size of each frame's local array,
// the thread (0: the main thread; else a thread with that stack reservation
// in KiB) and how far down the stack the recursion starts.
struct Overflow {
    OverflowRuntime runtime;
    unsigned frameKib;
    unsigned threadKib;
    unsigned offset;

    std::vector<std::wstring> arguments() const;
    std::string name() const;
};

void PrintTo(const Overflow& overflow, std::ostream* out);

// Every phase of the frames against the end of the stack, in that many
// steps: where the last frame meets the end decides how much stack the
// handlers of the overflow get.
std::vector<Overflow> overflowsAtEveryPhase(OverflowRuntime runtime, unsigned frameKib, unsigned threadKib,
                                            unsigned steps = 8);

// The host's file name beside this test program.
const wchar_t* overflowHostFile(OverflowRuntime runtime);

class OverflowHostTest : public ::testing::Test {
protected:
    HostRun runOverflowHost(OverflowRuntime runtime, std::vector<std::wstring> arguments);
    // The overflow ended the process with its code, and the one dump holds
    // the overflow on the crashing thread, with that thread and its stack:
    // frames of the recursion unwound from the exception's context.
    void expectOverflowDumpedWithItsStack(const HostRun& run, OverflowRuntime runtime);

    TemporaryDirectory dumps_;
};

}  // namespace zefr_test
