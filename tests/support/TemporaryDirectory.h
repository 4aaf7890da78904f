// A fresh directory under the Windows temporary folder, removed with all its
// content when the object goes, and the file helpers the tests share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zefr_test {

class TemporaryDirectory {
public:
    // Named "<prefix>-<process>-<serial>-<tick>"; throws std::runtime_error
    // when it cannot be made.
    explicit TemporaryDirectory(const wchar_t* prefix = L"zefr-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    // Without a trailing backslash.
    const std::wstring& path() const { return path_; }
    // path() + "\" + name
    std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }
    std::wstring operator/(const std::wstring& name) const { return file(name); }

private:
    std::wstring path_;
};

// Removes the directory and everything below it, long paths included.
// Read-only files go too; a directory link (a reparse point) is neither
// followed nor removed, so nothing behind it changes.
void removeTree(const std::wstring& path);

// Every file below the directory whose name ends with ".dmp", full paths,
// sorted.
std::vector<std::wstring> findDumpFiles(const std::wstring& directory);
// Every file below the directory, full paths, sorted.
std::vector<std::wstring> findAllFiles(const std::wstring& directory);
// Entries directly inside a directory, files and subdirectories alike.
int countEntries(const std::wstring& directory);

// The file's size, or -1 when it does not exist.
long long fileSize(const std::wstring& path);
// Whether a file (not a directory) is there.
bool fileExists(const std::wstring& path);

// Whole files; both throw std::runtime_error on failure.
std::vector<uint8_t> readFileBytes(const std::wstring& path);
void writeFileBytes(const std::wstring& path, const std::vector<uint8_t>& bytes);

}  // namespace zefr_test
