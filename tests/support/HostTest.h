// The fixture of the tests that crash the test host: a fresh dump directory
// for every test, a way to run the host against it, and checks of the dumps
// it leaves.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/HostRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/minidump/MinidumpFile.h"
#include "zefrInterface.h"

namespace zefr_test {

// Status codes that the host ends with.
constexpr DWORD kAccessViolation = 0xC0000005;
constexpr DWORD kStackOverflow = 0xC00000FD;
constexpr DWORD kNoncontinuableException = 0xC0000025;
constexpr DWORD kBreakpoint = 0x80000003;

class HostTest : public ::testing::Test {
protected:
    // Runs the host with "--dir <the test's dump directory>" before the
    // given arguments, and fails the test when it hangs.
    HostRun runHost(std::initializer_list<std::wstring> arguments, HostRunOptions options = HostRunOptions());
    HostRun runHost(const std::vector<std::wstring>& arguments, HostRunOptions options = HostRunOptions());
    // The same without any dump directory argument.
    HostRun runHostWithoutDirectory(const std::vector<std::wstring>& arguments);

    std::vector<std::wstring> dumpFiles() const { return findDumpFiles(dumps_.path()); }
    const std::wstring& dumpDirectory() const { return dumps_.path(); }

    // Reads a dump with the project's reader; a failure to read fails the
    // test and gives an empty dump.
    static minidump::MinidumpFile readDump(const std::wstring& path);

private:
    TemporaryDirectory dumps_;
};

// Whether the system's own dump reader (dbghelp's MiniDumpReadDumpStream)
// finds the stream in the file, with a size of at least minimumSize.
bool systemReaderFindsStream(const std::wstring& path, uint32_t streamType, uint32_t minimumSize);

// <dump directory>\<report id>\<dump id>.dmp from a "report" line.
std::wstring dumpPathFromReport(const HostLine& report);
// "C:\x\y\name.dmp" gives "name".
std::string fileStem(const std::wstring& path);

// The thread id that an event printed, as a number.
unsigned long threadOf(const HostLine* line);

// Options for a host run with this test process as the host's debugger (it
// passes every exception back to the host).
HostRunOptions underDebugger();

// Tests of a host run under a debugger; skipped when the host does not see
// this process as its debugger.
class UnderDebugger : public HostTest {
protected:
    void SetUp() override;
};

}  // namespace zefr_test
