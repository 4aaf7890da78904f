/*
 * Starts a peer process that listens on pipes named by the test, and reads back what it recorded.
 * The pipe names, a records directory and the test's script become the process's command line.
 * From then on the two sides share only the files in that directory, which the test polls for,
 * checks or lists.
 */
#include "TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/Deadline.h"
#include "tests/support/Text.h"

using velmor::lumo::osdep::UniqueFindHandle;
using velmor::lumo::osdep::UniqueHandle;

std::wstring privatePipeName(const wchar_t* role) {
    static volatile LONG counter = 0;
    wchar_t name[128];
    // The process id separates test programs running at once, the counter separates calls within
    // one: process 1234's first call for "owned" ends in test-1234-1-owned.
    swprintf(name, 128, L"\\\\.\\pipe\\ZEFRCrashServices\\test-%lu-%ld-%ls", GetCurrentProcessId(),
             InterlockedIncrement(&counter), role);
    return name;
}

std::vector<std::wstring> TestPeer::arguments(const std::vector<std::wstring>& pipes, const std::wstring& records,
                                              const std::vector<std::wstring>& script) {
    std::vector<std::wstring> arguments;
    for (const std::wstring& pipe : pipes) {
        arguments.push_back(L"--pipe");
        arguments.push_back(pipe);
    }
    arguments.push_back(L"--record");
    arguments.push_back(records);
    arguments.insert(arguments.end(), script.begin(), script.end());
    return arguments;
}

// The arguments read records_.path(), so records_ must be constructed before process_.
TestPeer::TestPeer(const std::vector<std::wstring>& pipes, const std::vector<std::wstring>& script)
    : process_(arguments(pipes, records_.path(), script)) {
    EXPECT_TRUE(process_.started()) << "cannot start zefr_test_peer.exe";
    EXPECT_TRUE(process_.ready()) << "the test peer did not start listening: " << process_.errors();
}

bool TestPeer::hasRecord(const std::wstring& name) const {
    return GetFileAttributesW((records_.path() + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<unsigned char> TestPeer::waitForRecord(const std::wstring& name, DWORD timeoutMs) const {
    std::wstring path = records_.path() + L"\\" + name;
    DWORD bound = zefr_test::boundWithinTest(timeoutMs);
    ULONGLONG start = GetTickCount64();
    for (;;) {
        // Sharing only reads makes the open fail while a writer still holds the file, so such a
        // record counts as not there yet.
        UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        if (file) {
            std::vector<unsigned char> bytes(GetFileSize(file.get(), nullptr));
            DWORD read = 0;
            if (!bytes.empty()) ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
            // A failed read leaves no bytes, which the caller sees as the same empty result as a
            // timeout.
            bytes.resize(read);
            return bytes;
        }
        if (elapsedSince(start) > bound) {
            std::printf("[ waited   ] %lu ms for the peer's record %s: none came\n", static_cast<unsigned long>(bound),
                        zefr_test::narrowText(name).c_str());
            return {};
        }
        Sleep(20);  // polls: the peer writes its records on its own schedule
    }
}

std::vector<std::wstring> TestPeer::records(const std::wstring& prefix) const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    UniqueFindHandle search(FindFirstFileW((records_.path() + L"\\" + prefix + L"*.bin").c_str(), &found));
    if (!search) return names;
    do {
        names.push_back(found.cFileName);
    } while (FindNextFileW(search.get(), &found));
    // Sorted as text, not by number: message-1-10.bin comes before message-1-2.bin.
    std::sort(names.begin(), names.end());
    return names;
}
