// What the dump file tests share: a run of zefr_dumpfile_host, and the table
// of host-given records out of range with what each must give.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/HostRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"

namespace zefr_test {

inline HostRun runDumpFileHost(const std::wstring& dumpDirectory, const wchar_t* options,
                               const std::vector<std::wstring>& action) {
    std::vector<std::wstring> arguments = {dumpDirectory, options};
    arguments.insert(arguments.end(), action.begin(), action.end());
    return runProgram(programBesideThisOne(L"zefr_dumpfile_host.exe"), arguments);
}

// Every case asks for a dump with options 0x111, so its result is 1 whether
// a dump was written or not.
struct RecordCase {
    const wchar_t* name;
    bool dumped;
    int exceptionParameters;  // -1: no exception stream
};

// clang-format off
const RecordCase recordCases[] = {
    {L"parameters-max",          true,  15},
    {L"parameters-16",           true,  15},
    {L"record-ends-at-page-end", true,  1},
    {L"no-record",               true,  -1},
    {L"no-context",              true,  -1},
    {L"record-cut-by-page-end",  false, 0},
    {L"context-cut-by-page-end", false, 0},
    {L"unreadable-pointers",     false, 0},
    {L"unreadable-record",       false, 0},
    {L"unreadable-context",      false, 0},
    {L"unreadable-request",      false, 0},
};
// clang-format on

// Runs every case in one host and checks each line and dump; the host must
// live through all of them.
inline void checkRecordCases(const std::wstring& dumpDirectory, bool serverMode) {
    std::vector<std::wstring> action = {L"records"};
    for (const RecordCase& c : recordCases) action.push_back(c.name);
    HostRun run = runDumpFileHost(dumpDirectory, L"0x111", action);
    ASSERT_NE(run.first("init"), nullptr) << run.describe();
    ASSERT_EQ((*run.first("init"))["server"], serverMode ? "1" : "0") << run.describe();
    std::vector<const HostLine*> lines = run.all("record");
    size_t dumps = 0;
    for (size_t i = 0; i < sizeof(recordCases) / sizeof(recordCases[0]); ++i) {
        const RecordCase& c = recordCases[i];
        const std::string name = narrowText(c.name);
        ASSERT_LT(i, lines.size()) << "the host did not live through " << name << ": " << run.describe();
        const HostLine& line = *lines[i];
        EXPECT_EQ(line["case"], name);
        EXPECT_EQ(line["result"], "1") << name;
        const std::string path = line["path"];
        if (!c.dumped) {
            EXPECT_EQ(path, "") << name;
            continue;
        }
        ++dumps;
        EXPECT_NE(path, "") << name << ": " << run.describe();
        if (path.empty()) continue;
        minidump::MinidumpFile dump;
        try {
            dump = minidump::readMinidumpFile(wideText(path));
        } catch (const std::exception& error) {
            ADD_FAILURE() << name << ": " << error.what();
            continue;
        }
        if (c.exceptionParameters < 0) {
            EXPECT_FALSE(dump.exception.has_value()) << name;
            continue;
        }
        EXPECT_TRUE(dump.exception.has_value()) << name;
        if (!dump.exception) continue;
        // The crash server takes the request's kind (3 here) as the code.
        EXPECT_EQ(dump.exception->code, serverMode ? 3u : 0xE0000001u) << name;
        ASSERT_EQ(dump.exception->parameters.size(), static_cast<size_t>(c.exceptionParameters)) << name;
        for (size_t p = 0; p < dump.exception->parameters.size(); ++p)
            EXPECT_EQ(dump.exception->parameters[p], 0x100u + p) << name << " parameter " << p;
    }
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    // The failed cases left no file either.
    EXPECT_EQ(findDumpFiles(dumpDirectory).size(), dumps);
}

}  // namespace zefr_test
