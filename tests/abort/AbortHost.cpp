/*
 * Starts the abort host built for the chosen runtime, with the dump directory and the case's
 * arguments, and checks what it leaves behind. The checks join two sources: the lines the host
 * printed while dying, and the dump read back from disk. A test therefore runs the host to its end
 * first, then lists the dump files, and hands both to expectAbortDump.
 */
#include "tests/abort/AbortHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "tests/support/ChildProcess.h"

namespace zefr_test {

const wchar_t* abortHostFile(Runtime runtime) {
    return runtime == Runtime::Ucrt ? L"zefr_abort_host_ucrt.exe" : L"zefr_abort_host_msvcrt.exe";
}

const wchar_t* runtimeModuleName(Runtime runtime) { return runtime == Runtime::Ucrt ? L"ucrtbase.dll" : L"msvcrt.dll"; }

HostRun runAbortHost(Runtime runtime, const std::wstring& dumpDirectory, const std::vector<std::wstring>& arguments) {
    std::vector<std::wstring> all = {L"--dir", dumpDirectory};
    all.insert(all.end(), arguments.begin(), arguments.end());
    HostRunOptions options;
    options.timeoutMilliseconds = 120000;
    return runProgram(programBesideThisOne(abortHostFile(runtime)), all, options);
}

std::vector<std::wstring> AbortCase::arguments(const std::vector<std::wstring>& extra) const {
    std::vector<std::wstring> all = {L"--options", options};
    all.insert(all.end(), extra.begin(), extra.end());
    if (hostHandler) all.push_back(L"--host-handler");
    all.push_back(action);
    return all;
}

void PrintTo(const AbortCase& value, std::ostream* out) { *out << value.name; }

std::string abortCaseName(const ::testing::TestParamInfo<AbortCase>& info) { return info.param.name; }

namespace {

// Takes text by value because it is lowered in place; end must already be in lower case. The size
// is compared first, so the subtraction cannot wrap.
bool endsWith(std::wstring text, const std::wstring& end) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// An ASSERT in here leaves only this function. The calling test runs on, so it must check again
// whatever it relies on afterwards.
void expectAbortDump(const HostRun& run, Runtime runtime, const std::vector<std::wstring>& dumps) {
    const HostLine* dying = run.first("dying");
    const HostLine* crash = run.first("crash");
    ASSERT_TRUE(dying && crash) << run.describe();
    EXPECT_EQ((*crash)["code"], "0x40000015");
    ASSERT_EQ(dumps.size(), 1u) << run.describe();
    minidump::MinidumpFile dump = minidump::readMinidumpFile(dumps[0]);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, kFatalAppExit);
    // The host prints the dying line on the thread that aborts next, so its thread id is the one
    // the dump must name.
    EXPECT_EQ(dump.exception->threadId, dying->number("thread")) << "dumped on the aborting thread";
    EXPECT_EQ(dump.exception->address, crash->number("address"));
    const minidump::ModuleEntry* module = dump.moduleAt(dump.exception->address);
    ASSERT_NE(module, nullptr) << "the abort's address lies in no module";
    EXPECT_TRUE(endsWith(module->name, runtimeModuleName(runtime)))
        << "the address is in " << narrowText(module->name) << ", not in the runtime that raised the signal";
    EXPECT_FALSE(dump.assertion.has_value());
}

bool msvcrtHasInvalidParameterSetter() {
    HMODULE msvcrt = LoadLibraryW(L"msvcrt.dll");
    // Only the yes or no leaves this function, since the address may be stale after FreeLibrary.
    bool has = msvcrt && GetProcAddress(msvcrt, "_set_invalid_parameter_handler");
    if (msvcrt) FreeLibrary(msvcrt);
    return has;
}

}  // namespace zefr_test
