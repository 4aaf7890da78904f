// A fresh directory under the Windows temp folder, removed with everything in
// it when the test ends.
#pragma once

#include <windows.h>
#include <rpc.h>

#include <cwchar>
#include <string>

namespace zefr_test {

// Gives a test its own directory and a few ways to look into it. TestDirectory creates the
// directory when constructed, and its destructor calls removeTree, which empties each subdirectory
// before removing it, since RemoveDirectoryW only takes empty ones. Failures along the way are not
// reported, so a file still held open can leave its directory behind.
inline void removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            // Following these entries would recurse into the same directory without end, or delete
            // from its parent.
            if (name == L"." || name == L"..") continue;
            std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(search, &found));
        // Closed before the removal below, because an open search handle can keep the directory
        // from going away.
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

class TestDirectory {
public:
    TestDirectory() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        wchar_t name[64];
        // Process id and performance counter keep names apart between processes and runs; process
        // 4660 at counter 0x1f gives zefr-test-4660-1f.
        swprintf(name, 64, L"zefr-test-%lu-%llx", static_cast<unsigned long>(GetCurrentProcessId()),
                 static_cast<unsigned long long>(now.QuadPart));
        path_ = std::wstring(temp) + name;
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    // The prefix lifts the MAX_PATH limit, so deeply nested files can be deleted too.
    ~TestDirectory() { removeTree(L"\\\\?\\" + path_); }
    // A copy would remove the same directory a second time, while the other object still uses it.
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;

    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};

inline bool fileExists(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Entries directly inside a directory, files and subdirectories alike.
inline int countEntries(const std::wstring& path) {
    int count = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    // A missing directory counts as 0, the same as an empty one.
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

}  // namespace zefr_test
