// Host callbacks that call the library back, or throw, in a child host
// process (zefr_callback_host.exe) watched with bounded waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/HostRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"

using namespace zefr_test;

namespace {

// Windows gives a process that an unhandled exception ends that exception's code as its exit code,
// so this value is compared with the host's exit code directly.
constexpr DWORD kAccessViolation = 0xC0000005;
constexpr DWORD kHang = 0x4E474148;
const std::string kBusy = "0x800700aa";  // HRESULT_FROM_WIN32(ERROR_BUSY)
// Matched as text against three host outputs: the options query, the options after cleanup and
// those on the "after" line. The host must keep printing the 0x prefix and eight digits.
const std::string kOptions = "0x00000017";

struct CallbackRun {
    HostRun run;
    std::vector<std::wstring> dumps;
};

// The directory is always the host's first argument, followed by the mode and its details, such as
// "exports", "filter", "crash".
CallbackRun runCallbackHost(const TemporaryDirectory& directory, const std::vector<std::wstring>& arguments) {
    std::vector<std::wstring> all = {directory.path()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    HostRunOptions options;
    options.timeoutMilliseconds = 120000;
    CallbackRun result;
    result.run = runProgram(programBesideThisOne(L"zefr_callback_host.exe"), all, options);
    // Listed only after the run, and without regard to which run wrote what, so each run needs a
    // directory of its own for the count of one dump to hold.
    result.dumps = findDumpFiles(directory.path());
    return result;
}

// The one dump that the run left opens with the project's reader.
void expectOneReadableDump(const CallbackRun& result) {
    // ASSERT leaves only this function, which is enough to keep dumps[0] below from being read in
    // an empty list.
    ASSERT_EQ(1u, result.dumps.size()) << result.run.describe();
    // The reader's exceptions are caught here so that the failure names the dump file.
    try {
        minidump::MinidumpFile dump = minidump::readMinidumpFile(result.dumps[0]);
        EXPECT_FALSE(dump.threads.empty());
    } catch (const std::exception& error) {
        ADD_FAILURE() << "cannot read " << narrowText(result.dumps[0]) << ": " << error.what();
    }
}

// How the host ended: a crash with the access violation's code, an
// on-demand dump with "after" (its path, the handler still active) and 0.
void expectEnding(const CallbackRun& result, const std::wstring& dump) {
    const HostRun& run = result.run;
    ASSERT_TRUE(run.started);
    // A host that hung or was timed out has no meaningful ending, so these checks come before the
    // exit code is looked at.
    ASSERT_FALSE(run.timedOut) << run.describe();
    ASSERT_EQ(0u, run.count("hang")) << run.describe();
    // The parameter is a std::wstring, so this compares text, not pointers. Both "on-demand" and
    // "on-demand-here" take the other branch.
    if (dump == L"crash") {
        EXPECT_EQ(kAccessViolation, run.exitCode) << run.describe();
        // A "survived" line would mean that the host ran on past its own crash.
        EXPECT_EQ(0u, run.count("survived"));
    } else {
        EXPECT_EQ(0u, run.exitCode) << run.describe();
        const HostLine* after = run.first("after");
        ASSERT_TRUE(after) << run.describe();
        // Asserted here as well as in expectOneReadableDump, because the next check already
        // indexes the list.
        ASSERT_EQ(1u, result.dumps.size()) << run.describe();
        EXPECT_EQ(narrowText(result.dumps[0]), (*after)["path"]);
        EXPECT_EQ(kOptions, (*after)["options"]);
    }
    expectOneReadableDump(result);
}

struct Case {
    const wchar_t* callback;
    const wchar_t* dump;
};

// Test names in gtest may hold only letters, digits and underscores, so hyphens are replaced:
// "additional" with "on-demand-here" becomes additional_on_demand_here.
std::string caseName(const Case& c) {
    std::string name = narrowText(c.callback) + "_" + narrowText(c.dump);
    for (char& ch : name) {
        if (ch == '-') ch = '_';
    }
    return name;
}

// gtest finds this by argument-dependent lookup and prints the name in failures instead of the raw
// bytes of two pointers.
void PrintTo(const Case& c, std::ostream* out) { *out << caseName(c); }

// ---- every export from inside every kind of callback ----

class ExportsFromCallbacks : public ::testing::TestWithParam<Case> {
protected:
    // gtest builds a new fixture for each test, so one case's dumps are not counted in another's.
    TemporaryDirectory directory_;
};

// Returns the first line for that export, so later calls of the same export in one run are not
// compared. The result is null if the export was not reported, which callers have to rule out
// before using it.
const HostLine* exportLine(const HostRun& run, const std::string& name) {
    for (const HostLine* line : run.all("export")) {
        if ((*line)["name"] == name) return line;
    }
    return nullptr;
}

TEST_P(ExportsFromCallbacks, AnswerAtOnceAndNeverTouchTheHandlerInUse) {
    CallbackRun result = runCallbackHost(directory_, {L"exports", GetParam().callback, GetParam().dump});
    const HostRun& run = result.run;
    // Checked first, since a hang would also leave later exports unreported and the failure would
    // then blame a missing line.
    ASSERT_EQ(0u, run.count("hang")) << "an export hung: " << run.describe();
    ASSERT_TRUE(run.first("callback")) << run.describe();

    // Queries answer as they would outside.
    const HostLine* details = exportLine(run, "zefr_getProcessReportDetails");
    ASSERT_TRUE(details) << run.describe();
    EXPECT_EQ("0x00000000", (*details)["result"]);
    EXPECT_EQ(narrowText(directory_.path()), (*details)["directory"]);
    // 36 characters is a GUID's text form without braces: 32 hex digits and 4 hyphens.
    EXPECT_EQ(36u, (*details)["report_id"].size());
    EXPECT_EQ(36u, (*details)["dump_id"].size());
    const std::pair<const char*, std::string> answers[] = {
        {"zefr_getActiveHandlerOptions", kOptions},
        {"zefr_getServerProcessID", "0x00000000"},
        {"zefr_getUnhandledExceptionHandler", "1"},
        {"zefr_getInvalidParameterHandler", "1"},
        {"zefr_getPurecallHandler", "1"},
        {"zefr_getAbortHandler", "1"},
        // What would change or replace the handler is refused at once.
        {"zefr_setApplicationCallbacks", kBusy},
        {"token", "1"},
        {"zefr_setApplicationCallbacks2", kBusy},
        {"zefr_setAdditionalMiniDumpCallback", kBusy},
        {"zefr_clearApplicationCallbacks", kBusy},
        {"zefr_registerApplicationRestoreCallback", kBusy},
        {"zefr_unregisterApplicationRestoreCallback", kBusy},
        {"zefr_initializeApplication", kBusy},
        {"zefr_initializeApplication2", kBusy},
        {"zefr_initializeIfNeeded", kBusy},
        // A nested dump is not taken.
        {"zefr_generateDumpFile", "0x00000000"},
        {"zefr_sendMessageToServer", "0x00000000"},
    };
    for (const auto& answer : answers) {
        const HostLine* line = exportLine(run, answer.first);
        // A missing line stops the test, as there is nothing to compare, while a wrong answer
        // below lets the remaining exports be checked.
        ASSERT_TRUE(line) << answer.first << " not called: " << run.describe();
        EXPECT_EQ(answer.second, (*line)["result"]) << answer.first;
    }
    // Needs no null check because the loop has just asserted this export's line. Taking its row
    // out of the table would remove that guarantee.
    const HostLine* generated = exportLine(run, "zefr_generateDumpFile");
    EXPECT_EQ("", (*generated)["path"]);
    // zefr_cleanup leaves the handler that is in use.
    const HostLine* cleanup = exportLine(run, "zefr_cleanup");
    ASSERT_TRUE(cleanup) << run.describe();
    EXPECT_EQ(kOptions, (*cleanup)["options_after"]);

    // The outer dump must still complete after all these calls, including the refused nested one.
    expectEnding(result, GetParam().dump);
}

// Five callbacks times three ways to start a dump give 15 cases.
INSTANTIATE_TEST_SUITE_P(EveryCallback, ExportsFromCallbacks,
                         ::testing::Values(Case{L"filter", L"crash"}, Case{L"crash", L"crash"},
                                           Case{L"crash2", L"crash"}, Case{L"additional", L"crash"},
                                           Case{L"restore", L"crash"}, Case{L"filter", L"on-demand"},
                                           Case{L"crash", L"on-demand"}, Case{L"crash2", L"on-demand"},
                                           Case{L"additional", L"on-demand"}, Case{L"restore", L"on-demand"},
                                           Case{L"filter", L"on-demand-here"}, Case{L"crash", L"on-demand-here"},
                                           Case{L"crash2", L"on-demand-here"}, Case{L"additional", L"on-demand-here"},
                                           Case{L"restore", L"on-demand-here"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return caseName(info.param); });

// ---- callbacks that throw ----

struct ThrowCase {
    const wchar_t* what;
    Case where;
};

void PrintTo(const ThrowCase& c, std::ostream* out) { *out << narrowText(c.what) << "_" << caseName(c.where); }

class ThrowingCallbacks : public ::testing::TestWithParam<ThrowCase> {
protected:
    TemporaryDirectory directory_;
};

// The exception is dropped: the dump is written, later restore callbacks
// still run, and an on-demand dump leaves a healthy process.
TEST_P(ThrowingCallbacks, AreDroppedAndTheDumpIsWritten) {
    const ThrowCase& c = GetParam();
    CallbackRun result = runCallbackHost(directory_, {L"throw", c.what, c.where.callback, c.where.dump});
    ASSERT_TRUE(result.run.first("callback")) << result.run.describe();
    // The host must not report "returned", which shows that the callback was left by the
    // exception.
    EXPECT_EQ(0u, result.run.count("returned"));
    // Converted to std::wstring because comparing two wchar_t pointers would compare addresses.
    if (std::wstring(c.where.callback) == L"restore") {
        EXPECT_EQ(1u, result.run.count("restore")) << result.run.describe();
    }
    expectEnding(result, c.where.dump);
}

// Crosses two kinds of exception with six places, giving 12 cases.
std::vector<ThrowCase> throwCases() {
    const Case places[] = {
        {L"filter", L"on-demand"},       {L"crash2", L"on-demand"}, {L"additional", L"on-demand-here"},
        {L"restore", L"on-demand-here"}, {L"restore", L"crash"},    {L"crash2", L"crash"}};
    std::vector<ThrowCase> cases;
    for (const wchar_t* what : {L"cpp", L"foreign"}) {
        for (const Case& place : places) cases.push_back(ThrowCase{what, place});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(CppAndForeign, ThrowingCallbacks, ::testing::ValuesIn(throwCases()),
                         [](const ::testing::TestParamInfo<ThrowCase>& info) {
                             // The kind has to be part of the name, since each place occurs once
                             // per kind and gtest needs unique names: cpp_restore_crash and
                             // foreign_restore_crash.
                             return narrowText(info.param.what) + "_" + caseName(info.param.where);
                         });

// An access violation in a host callback is no exception to drop: it is a
// crash, and the process ends with its code.
class FaultingCallbacks : public ::testing::TestWithParam<Case> {
protected:
    TemporaryDirectory directory_;
};

TEST_P(FaultingCallbacks, StillCrashTheProcess) {
    // "av" takes the argument position that "cpp" and "foreign" have in the throwing cases.
    CallbackRun result = runCallbackHost(directory_, {L"throw", L"av", GetParam().callback, GetParam().dump});
    const HostRun& run = result.run;
    ASSERT_FALSE(run.timedOut) << run.describe();
    ASSERT_TRUE(run.first("callback")) << run.describe();
    // expectEnding does not fit here: for an on-demand dump it demands exit code 0 and an "after"
    // line, the opposite of what a fault must give.
    EXPECT_EQ(kAccessViolation, run.exitCode) << run.describe();
    EXPECT_EQ(0u, run.count("returned"));
    EXPECT_EQ(0u, run.count("after"));
}

// Only on-demand dumps can show this. With "crash" the host ends with the same exit code even if
// the callback's fault were swallowed.
INSTANTIATE_TEST_SUITE_P(OnDemand, FaultingCallbacks,
                         ::testing::Values(Case{L"crash2", L"on-demand"}, Case{L"restore", L"on-demand-here"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return caseName(info.param); });

}  // namespace
