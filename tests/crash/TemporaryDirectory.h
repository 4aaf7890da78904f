// A fresh directory under the Windows temporary folder, removed with all its
// content when the object goes.
#pragma once

#include <string>
#include <vector>

class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    // Without a trailing backslash.
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};

// Every file below the directory whose name ends with ".dmp", full paths,
// sorted.
std::vector<std::wstring> findDumpFiles(const std::wstring& directory);

// Every file below the directory, full paths, sorted.
std::vector<std::wstring> findAllFiles(const std::wstring& directory);

// The file's size, or -1 when it does not exist.
long long fileSize(const std::wstring& path);

void removeTree(const std::wstring& path);
