// The crash server's dump files are whole or absent: a writer ended half-way
// leaves nothing behind, whether its server lives on or ends with it, and a
// writer whose server ended before it finishes still leaves a whole dump
// under its final name; for a client's crash and for an operator's dump of a
// waiting client alike.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Deadline.h"
#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.h"

using namespace zefr_test;
using velmor::lumo::osdep::UniqueHandle;

namespace {

// Enough memory that a full-memory dump of it takes its writer seconds.
constexpr const wchar_t* BallastMegabytes = L"64";
constexpr DWORD StepBound = 60000;
// A whole full-memory dump of the client, on a busy machine.
constexpr DWORD WholeDumpBound = 150000;

// The first process that the server started: its dump writer.
DWORD waitForWriter(DWORD serverId, DWORD bound) {
    const ULONGLONG end = GetTickCount64() + bound;
    do {
        UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        PROCESSENTRY32W entry = {};
        entry.dwSize = sizeof(entry);
        if (snapshot && Process32FirstW(snapshot.get(), &entry)) {
            do {
                if (entry.th32ParentProcessID == serverId && _wcsicmp(entry.szExeFile, L"zefrCrashServer.exe") == 0)
                    return entry.th32ProcessID;
            } while (Process32NextW(snapshot.get(), &entry));
        }
        Sleep(10);
    } while (GetTickCount64() < end);
    return 0;
}

// Waits until a file in the directory has bytes: the writer is under way.
bool waitForBytes(const std::wstring& directory, DWORD bound) {
    const ULONGLONG end = GetTickCount64() + bound;
    do {
        for (const std::wstring& file : findAllFiles(directory))
            if (fileSize(file) > 0) return true;
        Sleep(10);
    } while (GetTickCount64() < end);
    return false;
}

// The files left in the directory once they stop changing, within the bound:
// a file marked for deletion goes as the system closes its last handle.
std::vector<std::wstring> filesLeft(const std::wstring& directory, size_t expected, DWORD bound) {
    const ULONGLONG end = GetTickCount64() + bound;
    std::vector<std::wstring> files = findAllFiles(directory);
    while (files.size() != expected && GetTickCount64() < end) {
        Sleep(50);
        files = findAllFiles(directory);
    }
    return files;
}

std::string listed(const std::vector<std::wstring>& files) {
    std::string text;
    for (const std::wstring& file : files) text += narrowText(file) + " (" + std::to_string(fileSize(file)) + ")\n";
    return text;
}

enum class WhatEnds {
    Writer,           // someone ends the writer; the server lives on
    ServerAndWriter,  // both end at once
    ServerAlone,      // the writer finishes after its server is gone
};

struct EndCase {
    const char* name;
    WhatEnds ends;
    bool fromOutside;  // the operator's dump of a waiting client, not the client's crash
};

class WriterEndedTest : public CrashServerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WriterEndedTest, LeavesAWholeDumpOrNothing) {
    const WhatEnds ends = GetParam().ends;
    const bool fromOutside = GetParam().fromOutside;
    auto server = startServer();
    const std::wstring directory = registration().dumpDirectory;
    // A waiting client waits for the end of its input.
    ChildOptions options;
    options.writableInput = fromOutside;
    ChildProcess client(programBesideThisOne(L"zefr_server_test_client.exe"),
                        {fromOutside ? L"big-wait" : L"big-crash", directory, BallastMegabytes}, options);
    if (fromOutside) {
        ASSERT_FALSE(client.waitForOutputLine("filled", StepBound).empty()) << client.output();
        ASSERT_TRUE(server->command("dump " + std::to_string(client.processId())));
    } else {
        ASSERT_FALSE(client.waitForOutputLine("crashing", StepBound).empty()) << client.output();
    }
    const DWORD writerId = waitForWriter(server->processId(), StepBound);
    ASSERT_NE(writerId, 0u) << server->log();
    UniqueHandle writer(
        OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, writerId));
    ASSERT_TRUE(writer) << GetLastError();
    ASSERT_TRUE(waitForBytes(directory, StepBound)) << server->log();
    ASSERT_EQ(WaitForSingleObject(writer.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the writer finished before the test could end it: the dump is too small to catch it half-way";

    switch (ends) {
    case WhatEnds::Writer: TerminateProcess(writer.get(), 1); break;
    case WhatEnds::ServerAndWriter: server->kill(); break;
    case WhatEnds::ServerAlone: {
        UniqueHandle serverProcess(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, server->processId()));
        ASSERT_TRUE(serverProcess) << GetLastError();
        TerminateProcess(serverProcess.get(), 1);
        WaitForSingleObject(serverProcess.get(), StepBound);
        break;
    }
    }
    const ULONGLONG endedAt = GetTickCount64();
    ASSERT_EQ(WaitForSingleObject(writer.get(), ends == WhatEnds::ServerAlone ? WholeDumpBound : StepBound),
              WAIT_OBJECT_0);
    printf("the writer ended %llu ms later\n", static_cast<unsigned long long>(GetTickCount64() - endedAt));

    if (ends == WhatEnds::Writer && fromOutside) {
        EXPECT_FALSE(server->waitForOutput("dump of process " + std::to_string(client.processId()) + " failed").empty())
            << server->log();
    } else if (ends == WhatEnds::Writer) {
        std::string line = client.waitForOutputLine("dump\toutcome=", StepBound);
        EXPECT_NE(line.find("outcome=failed"), std::string::npos) << line << "\n" << server->log();
        EXPECT_FALSE(server->waitForLog("dump-failed pid=" + std::to_string(client.processId())).empty())
            << server->log();
    }
    if (ends != WhatEnds::ServerAlone) {
        std::vector<std::wstring> files = filesLeft(directory, 0, 10000);
        EXPECT_TRUE(files.empty()) << listed(files);
        return;
    }
    DWORD writerResult = STILL_ACTIVE;
    GetExitCodeProcess(writer.get(), &writerResult);
    EXPECT_EQ(writerResult, 0u);
    std::vector<std::wstring> files = filesLeft(directory, 1, 10000);
    ASSERT_EQ(files.size(), 1u) << listed(files);
    EXPECT_EQ(files[0].substr(files[0].size() - 4), L".dmp") << narrowText(files[0]);
    minidump::MinidumpFile dump = minidump::readMinidumpFile(files[0]);
    if (fromOutside) {
        ASSERT_TRUE(dump.threadIds.has_value());
        EXPECT_NE(dump.threadIds->validity & ZEFR_THREAD_IDS_TAKEN_FROM_OUTSIDE, 0u);
    } else {
        ASSERT_TRUE(dump.exception.has_value());
        EXPECT_EQ(dump.exception->code, 0xC0000005u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, WriterEndedTest,
                         ::testing::Values(EndCase{"Writer", WhatEnds::Writer, false},
                                           EndCase{"ServerAndWriter", WhatEnds::ServerAndWriter, false},
                                           EndCase{"ServerAlone", WhatEnds::ServerAlone, false},
                                           EndCase{"WriterOfADumpFromOutside", WhatEnds::Writer, true},
                                           EndCase{"ServerAloneDumpingFromOutside", WhatEnds::ServerAlone, true}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
