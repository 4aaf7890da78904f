// Runs of the context host (zefr_context_host.exe) and the reading of the
// one dump a run leaves, shared by the in-process and the crash server tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/HostRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/dumpinfo/ReportStreams.h"
#include "tools/minidump/MinidumpFile.h"

namespace zefr_test {

inline HostRun runContextHost(const std::vector<std::wstring>& arguments) {
    return runProgram(programBesideThisOne(L"zefr_context_host.exe"), arguments);
}

// The one dump below the directory, read whole; an empty path when there is
// not exactly one (the test then fails with what was found).
struct ReadDump {
    std::wstring path;
    minidump::MinidumpFile dump;
    dumpinfo::ReportStreams streams;
};

inline ReadDump readTheOneDump(const std::wstring& directory) {
    ReadDump read;
    std::vector<std::wstring> files = findDumpFiles(directory);
    EXPECT_EQ(files.size(), 1u) << "dumps below " << minidump::toUtf8(directory);
    if (files.size() != 1) return read;
    read.path = files[0];
    read.dump = minidump::readMinidumpFile(read.path);
    read.streams = dumpinfo::readReportStreams(read.dump);
    for (const std::string& problem : read.streams.problems) ADD_FAILURE() << problem;
    return read;
}

// The folder named after the dump id, beside the dump.
inline std::wstring copiesBeside(const std::wstring& dumpPath) { return dumpPath.substr(0, dumpPath.size() - 4); }

// "n:n:...:" with 1 + n % 17 repeats, as the host's writers write.
inline bool isSelfCheckingText(const std::wstring& text) {
    const size_t colon = text.find(L':');
    if (colon == std::wstring::npos || colon == 0) return false;
    const unsigned value = static_cast<unsigned>(std::stoul(text.substr(0, colon)));
    std::wstring expected;
    for (unsigned i = 0; i <= value % 17; ++i) expected += std::to_wstring(value) + L":";
    return text == expected;
}

}  // namespace zefr_test
