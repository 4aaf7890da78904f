// The demo host as a developer runs it: the crash dump it names is the one
// it left, in-process and beside the crash server.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"

using namespace zefr_test;

namespace {

constexpr DWORD DemoBound = 180000;

// The text after the prefix on the last line that starts with it.
std::string lastLineAfter(const std::string& output, const std::string& prefix) {
    std::string found;
    for (size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1)) {
        if (at != 0 && output[at - 1] != '\n') continue;
        size_t end = output.find_first_of("\r\n", at);
        found =
            output.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
    }
    return found;
}

// The demo crashed, said where its crash dump is, and that file holds the
// access violation; the on-demand dump it wrote before is another file.
void expectItNamedItsCrashDump(const ChildResult& run) {
    EXPECT_EQ(0xC0000005u, run.exitCode) << run.describe();
    const std::string crashDump = lastLineAfter(run.output, "zefr demo: crash dump: ");
    const std::string onDemand = lastLineAfter(run.output, "zefr demo: on-demand dump: ");
    ASSERT_FALSE(crashDump.empty()) << run.describe();
    EXPECT_NE(onDemand, crashDump) << run.describe();
    minidump::MinidumpFile dump;
    ASSERT_NO_THROW(dump = minidump::readMinidumpFile(wideText(crashDump))) << crashDump;
    ASSERT_TRUE(dump.exception.has_value()) << crashDump;
    EXPECT_EQ(0xC0000005u, dump.exception->code) << crashDump;
}

}  // namespace

TEST(DemoHost, NamesItsCrashDumpInProcess) {
    TemporaryDirectory dumps(L"zefr-demo");
    ChildResult run = runChild(programBesideThisOne(L"zefr_demo.exe"), {dumps.path()}, DemoBound);
    EXPECT_NE(std::string::npos, run.output.find("zefr demo: in-process mode")) << run.describe();
    expectItNamedItsCrashDump(run);
}

TEST(DemoHost, NamesItsCrashDumpBesideTheCrashServer) {
    TemporaryDirectory dumps(L"zefr-demo");
    ServerProcess server;
    ASSERT_FALSE(server.waitForLog("ready pid=").empty()) << server.log();
    ChildResult run = runChild(programBesideThisOne(L"zefr_demo.exe"), {dumps.path()}, DemoBound);
    EXPECT_NE(std::string::npos, run.output.find("zefr demo: server mode")) << run.describe();
    expectItNamedItsCrashDump(run);
    // The server's own account: its last dump is the one the demo named.
    const std::string crashDump = lastLineAfter(run.output, "zefr demo: crash dump: ");
    EXPECT_NE(std::string::npos, server.log().rfind("path=\"" + crashDump + "\"")) << server.log();
}
