// Every shipped program answers --version with its name and the version of
// the build (the public header's version, which the build keeps equal to the
// project's), and a commit only as 12 hexadecimal digits.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/ChildProcess.h"
#include "zefrInterface.h"

namespace {

struct ProgramCase {
    const char* name;
    const wchar_t* file;
    const char* printedName;
};

class ProgramVersion : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramVersion, PrintsTheBuildVersionAndEndsWithZero) {
    const ProgramCase c = GetParam();
    const auto result = zefr_test::runChild(zefr_test::programBesideThisOne(c.file), {L"--version"}, 60000);
    ASSERT_TRUE(result.started) << result.describe();
    ASSERT_FALSE(result.timedOut) << result.describe();
    EXPECT_EQ(result.exitCode, 0u) << result.describe();
    const std::regex line(std::string(c.printedName) + " " +
                          std::regex_replace(ZEFR_VERSION_STRING, std::regex("\\."), "\\.") +
                          "( \\(commit [0-9a-f]{12}\\))?\r?\n");
    EXPECT_TRUE(std::regex_match(result.output, line)) << result.describe();
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramVersion,
                         ::testing::Values(ProgramCase{"DumpInfo", L"zefr-dumpinfo.exe", "zefr-dumpinfo"},
                                           ProgramCase{"Symstore", L"zefr-symstore.exe", "zefr-symstore"},
                                           ProgramCase{"Upload", L"zefr-upload.exe", "zefr-upload"},
                                           ProgramCase{"CrashServer", L"zefrCrashServer.exe", "zefrCrashServer"}),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

}  // namespace
