/*
 * Creates a uniquely named directory under the Windows temporary folder, and lists or deletes
 * directory trees. Listing and deletion share forEachEntry, which visits a single level; the
 * visitors recurse into subdirectories themselves. A directory that cannot be searched counts as
 * empty, so listing it gives no files.
 */
#include "TemporaryDirectory.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

namespace {

// Closes a search handle of FindFirstFileW.
class ScopedFind {
public:
    explicit ScopedFind(HANDLE handle) : handle_(handle) {}
    ~ScopedFind() {
        if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
    }
    ScopedFind(const ScopedFind&) = delete;
    ScopedFind& operator=(const ScopedFind&) = delete;
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// Recursing into these two names would walk the same directory or its parent again without end.
bool isDotEntry(const wchar_t* name) { return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0; }

template <typename Visit>
void forEachEntry(const std::wstring& directory, Visit visit) {
    WIN32_FIND_DATAW data;
    ScopedFind search(FindFirstFileW((directory + L"\\*").c_str(), &data));
    if (!search) return;
    do {
        if (!isDotEntry(data.cFileName)) visit(directory + L"\\" + data.cFileName, data);
    } while (FindNextFileW(search.get(), &data));
}

void collectFiles(const std::wstring& directory, bool dumpsOnly, std::vector<std::wstring>& files) {
    forEachEntry(directory, [&](const std::wstring& path, const WIN32_FIND_DATAW& data) {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            collectFiles(path, dumpsOnly, files);
            return;
        }
        // The length test keeps the pointer from stepping before the string; the comparison
        // ignores case, so A.DMP counts too.
        bool isDump = path.size() > 4 && _wcsicmp(path.c_str() + path.size() - 4, L".dmp") == 0;
        if (!dumpsOnly || isDump) files.push_back(path);
    });
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
    static std::atomic<unsigned> serial{0};
    wchar_t temporary[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    std::wstring base(temporary, length);
    if (!base.empty() && base.back() == L'\\') base.pop_back();
    // A name already taken starts another round, where serial++ gives a different name; any other
    // error ends the loop.
    for (;;) {
        path_ = base + L"\\zefr-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial++) +
                L"-" + std::to_wstring(GetTickCount64() % 100000);
        if (CreateDirectoryW(path_.c_str(), nullptr)) return;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return;
    }
}

TemporaryDirectory::~TemporaryDirectory() { removeTree(path_); }

void removeTree(const std::wstring& path) {
    forEachEntry(path, [](const std::wstring& entry, const WIN32_FIND_DATAW& data) {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            removeTree(entry);
        } else {
            // DeleteFileW refuses a read-only file, so the attribute is cleared first.
            SetFileAttributesW(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(entry.c_str());
        }
    });
    // RemoveDirectoryW needs an empty directory, so the content goes first; the search handle is
    // closed by now, as forEachEntry has returned.
    RemoveDirectoryW(path.c_str());
}

std::vector<std::wstring> findDumpFiles(const std::wstring& directory) {
    std::vector<std::wstring> files;
    collectFiles(directory, true, files);
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::wstring> findAllFiles(const std::wstring& directory) {
    std::vector<std::wstring> files;
    collectFiles(directory, false, files);
    std::sort(files.begin(), files.end());
    return files;
}

long long fileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    // The low half is unsigned, so the OR brings in no sign bits: high 1 and low 5 give
    // 4294967301.
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}
