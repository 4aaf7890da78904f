// The folders that the service's options name, checked at its install: what
// the service, as LocalSystem, could not use is refused with the option, the
// path and why.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "server/ServerOptions.h"
#include "server/WindowsService.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"

using namespace ZEFR::server;
using zefr_test::countEntries;
using zefr_test::narrowText;
using zefr_test::TemporaryDirectory;
using zefr_test::writeFileBytes;

namespace {

// A drive letter with no drive behind it, or 0.
wchar_t missingDrive() {
    for (wchar_t letter = L'Y'; letter >= L'D'; --letter) {
        const wchar_t root[] = {letter, L':', L'\\', L'\0'};
        if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) return letter;
    }
    return 0;
}

std::vector<std::string> problemsOf(const std::vector<std::wstring>& arguments) {
    ParsedOptions parsed = parseServerOptions(arguments);
    EXPECT_TRUE(parsed.ok) << narrowText(parsed.error);
    std::vector<std::string> lines;
    for (const std::wstring& line : serviceFolderProblems(parsed.options)) lines.push_back(narrowText(line));
    return lines;
}

struct FolderCase {
    const char* name;
    std::vector<std::wstring> arguments;
    std::string problem;  // the start of the one line expected; empty: none
};

TEST(ServiceFolders, WhatTheServiceCouldNotUseIsRefused) {
    TemporaryDirectory folder(L"zefr-service-folders");
    const std::wstring existing = folder / L"logs";
    ASSERT_TRUE(CreateDirectoryW(existing.c_str(), nullptr));
    const std::wstring file = folder / L"a-file";
    writeFileBytes(file, {'x'});
    const std::wstring readOnly = folder / L"read-only.log";
    writeFileBytes(readOnly, {'x'});
    ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::wstring missing = folder / L"missing";
    const wchar_t drive = missingDrive();
    ASSERT_NE(drive, 0) << "every drive letter from D: to Y: is taken";
    const std::wstring onMissingDrive = std::wstring(1, drive) + L":\\zefr\\crash-server.log";

    const FolderCase cases[] = {
        {"a log in a folder that exists", {L"--log", existing + L"\\crash-server.log"}, ""},
        {"a log file that exists", {L"--log", file}, ""},
        {"a dump root that exists", {L"--dump-root", existing}, ""},
        {"a log whose folder is missing",
         {L"--log", missing + L"\\crash-server.log"},
         "--log " + narrowText(missing) + "\\crash-server.log: its folder " + narrowText(missing) +
             " does not exist: create it first"},
        {"a log whose folder is a file",
         {L"--log", file + L"\\crash-server.log"},
         "--log " + narrowText(file) + "\\crash-server.log: its folder " + narrowText(file) +
             " is a file, not a folder"},
        {"a log that is a folder", {L"--log", existing}, "--log " + narrowText(existing) + ": is a folder, not a file"},
        {"a log named as a folder",
         {L"--log", existing + L"\\"},
         "--log " + narrowText(existing) + "\\: names a folder"},
        {"a read-only log", {L"--log", readOnly}, "--log " + narrowText(readOnly) + ": is read-only"},
        {"a relative log", {L"--log", L"crash-server.log"}, "--log crash-server.log: is not an absolute path"},
        {"a log on the network",
         {L"--log", L"\\\\server\\share\\crash-server.log"},
         "--log \\\\server\\share\\crash-server.log: is on the network"},
        {"a log on a device", {L"--log", L"\\\\.\\pipe\\log"}, "--log \\\\.\\pipe\\log: is a device path"},
        {"a log on a drive that does not exist",
         {L"--log", onMissingDrive},
         "--log " + narrowText(onMissingDrive) + ": is on drive " + narrowText(std::wstring(1, drive)) +
             ":, which does not exist"},
        {"a dump root at the root of a drive that does not exist",
         {L"--dump-root", std::wstring(1, drive) + L":\\"},
         "--dump-root " + narrowText(std::wstring(1, drive)) + ":\\: is on drive " +
             narrowText(std::wstring(1, drive)) + ":, which does not exist"},
        {"a dump root that is missing",
         {L"--dump-root", missing},
         "--dump-root " + narrowText(missing) + ": does not exist: create it first"},
        {"a dump root that is a file", {L"--dump-root", file}, "--dump-root " + narrowText(file) + ": is a file"},
        {"a dump root on the network",
         {L"--dump-root", L"\\\\server\\share\\dumps"},
         "--dump-root \\\\server\\share\\dumps: is on the network"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> problems = problemsOf(c.arguments);
        if (c.problem.empty()) {
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << problems[0];
        }
    }
    // The tries left nothing behind.
    EXPECT_EQ(countEntries(existing), 0);
    EXPECT_EQ(countEntries(folder.path()), 3);
    SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(ServiceFolders, EveryFolderThatCannotBeUsedHasALine) {
    TemporaryDirectory folder(L"zefr-service-folders");
    const std::wstring missing = folder / L"missing";
    const std::wstring file = folder / L"a-file";
    writeFileBytes(file, {'x'});
    const std::vector<std::string> problems = problemsOf(
        {L"--dump-root", folder.path(), L"--log", missing + L"\\x.log", L"--dump-root", missing, L"--dump-root", file});
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].rfind("--log ", 0), 0u) << problems[0];
    EXPECT_EQ(problems[1].rfind("--dump-root " + narrowText(missing) + ":", 0), 0u) << problems[1];
    EXPECT_EQ(problems[2].rfind("--dump-root " + narrowText(file) + ":", 0), 0u) << problems[2];
}

}  // namespace
