// Runs the abort hosts (AbortHostMain.cpp) and reads what they leave.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/HostRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/minidump/MinidumpFile.h"
#include "zefrInterface.h"

namespace zefr_test {

// The exception code the library gives an abort (STATUS_FATAL_APP_EXIT).
constexpr DWORD kFatalAppExit = 0x40000015;
// What the runtimes end an abort with when nothing ends the process first.
constexpr DWORD kAbortExitCode = 3;

enum class Runtime { Ucrt, Msvcrt };

const wchar_t* abortHostFile(Runtime runtime);
// The runtime's module name as a dump lists it, in lower case.
const wchar_t* runtimeModuleName(Runtime runtime);

HostRun runAbortHost(Runtime runtime, const std::wstring& dumpDirectory, const std::vector<std::wstring>& arguments);

// One run of an abort host: what it does and how it must end.
struct AbortCase {
    const char* name;
    Runtime runtime;
    const wchar_t* action;
    bool hostHandler;
    const wchar_t* options;
    DWORD exitCode;

    // Without 0x1000 the host's own handler runs after the dump; with it the
    // process ends before.
    bool hostHandlerRuns() const { return hostHandler && exitCode != kFatalAppExit; }
    // The host's arguments, the extra ones before the action.
    std::vector<std::wstring> arguments(const std::vector<std::wstring>& extra = {}) const;
};

void PrintTo(const AbortCase& value, std::ostream* out);
std::string abortCaseName(const ::testing::TestParamInfo<AbortCase>& info);

// A fresh dump directory for each case.
class AbortHostTest : public ::testing::TestWithParam<AbortCase> {
protected:
    TemporaryDirectory dumps_;
};

// Checks what every dumped abort shows: the crash callback ran with the
// made-up code, and the one dump holds that code on the dying thread at an
// address inside the runtime that raised the signal.
void expectAbortDump(const HostRun& run, Runtime runtime, const std::vector<std::wstring>& dumps);

// Whether msvcrt.dll here exports the invalid-parameter handler setter
// (Windows' does, Wine's does not).
bool msvcrtHasInvalidParameterSetter();

}  // namespace zefr_test
