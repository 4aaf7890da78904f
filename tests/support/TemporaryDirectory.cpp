/*
 * Makes uniquely named directories under the temporary folder, deletes trees, and lists, measures,
 * reads and writes files. Listing, counting and deleting run on forEachEntry, which hands the
 * entries of one directory to a visitor. Deleting passes over single failures, while making a
 * directory and reading or writing a file throw with the Windows error code and the path.
 */
#include "tests/support/TemporaryDirectory.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "tests/support/Text.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace zefr_test {

namespace {

using velmor::lumo::osdep::UniqueFindHandle;
using velmor::lumo::osdep::UniqueHandle;

// Reads GetLastError itself, so it must be called straight after the failed call, before another
// Windows call can replace the code.
std::runtime_error windowsError(const char* what, const std::wstring& path) {
    return std::runtime_error(std::string(what) + " failed with error " + std::to_string(GetLastError()) + ": " +
                              narrowText(path));
}

// The form of an absolute path that is not cut at MAX_PATH.
std::wstring longForm(const std::wstring& path) {
    // Tested first, since this prefix also starts with the two backslashes of a network path and
    // would be prefixed twice.
    if (path.compare(0, 4, L"\\\\?\\") == 0) return path;
    // C:\a becomes \\?\C:\a, and below \\server\share becomes \\?\UNC\server\share. A relative
    // path is returned as it is, because the prefix turns off the resolving it needs.
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return L"\\\\?\\" + path;
    if (path.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + path.substr(2);
    return path;
}

// Every directory lists itself and its parent; a recursive visitor that got them would not end or
// would climb out of the tree.
bool isDotEntry(const wchar_t* name) { return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0; }

template <typename Visit>
void forEachEntry(const std::wstring& directory, Visit visit) {
    WIN32_FIND_DATAW data;
    UniqueFindHandle search(FindFirstFileW((directory + L"\\*").c_str(), &data));
    // A directory that is missing or can't be listed gives no visits, so callers see it as empty.
    if (!search) return;
    do {
        // The same data is refilled for the next entry, so a visitor must copy what it wants to
        // keep.
        if (!isDotEntry(data.cFileName)) visit(directory + L"\\" + data.cFileName, data);
    } while (FindNextFileW(search.get(), &data));
}

void removeBelow(const std::wstring& directory) {
    // Subdirectories are only noted during the listing and emptied after it, when the search on
    // their parent has ended.
    std::vector<std::wstring> directories;
    forEachEntry(directory, [&](const std::wstring& entry, const WIN32_FIND_DATAW& data) {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return;
        // Windows refuses to delete read-only files and directories. The tests below still use the
        // attributes from the listing, so this change doesn't affect them.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            directories.push_back(entry);
        else
            DeleteFileW(entry.c_str());
    });
    for (const std::wstring& entry : directories) {
        removeBelow(entry);
        // Succeeds only on an empty directory, hence after the recursion. If a file below is still
        // in use, its parent directories stay too.
        RemoveDirectoryW(entry.c_str());
    }
}

void collectFiles(const std::wstring& directory, bool dumpsOnly, std::vector<std::wstring>& files) {
    forEachEntry(directory, [&](const std::wstring& path, const WIN32_FIND_DATAW& data) {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            collectFiles(path, dumpsOnly, files);
            return;
        }
        // The length test keeps the pointer inside the string; the comparison ignores case, so
        // "A.DMP" counts.
        bool isDump = path.size() > 4 && _wcsicmp(path.c_str() + path.size() - 4, L".dmp") == 0;
        if (!dumpsOnly || isDump) files.push_back(path);
    });
}

}  // namespace

TemporaryDirectory::TemporaryDirectory(const wchar_t* prefix) {
    // Shared by all objects of the process, so two of them don't ask for the same name; the
    // process id separates test programs running at once.
    static std::atomic<unsigned> serial{0};
    wchar_t temporary[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    if (length == 0 || length > MAX_PATH) throw windowsError("GetTempPathW", L"");
    std::wstring base(temporary, length);
    // GetTempPathW ends its result with a backslash, which would otherwise be doubled in path_.
    if (!base.empty() && base.back() == L'\\') base.pop_back();
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = base + L"\\" + prefix + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(serial++) + L"-" + std::to_wstring(GetTickCount64() % 100000);
        if (CreateDirectoryW(path_.c_str(), nullptr)) return;
        // Only a name already taken is worth another try, which uses the next serial. Other errors
        // would come back each time.
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    // Throwing here means the destructor doesn't run, so a directory that already had this name is
    // not deleted.
    throw windowsError("CreateDirectoryW", path_);
}

TemporaryDirectory::~TemporaryDirectory() { removeTree(path_); }

void removeTree(const std::wstring& path) {
    // With an empty path the search pattern would be "\*", the root of the current drive.
    if (path.empty()) return;
    std::wstring tree = longForm(path);
    DWORD attributes = GetFileAttributesW(tree.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(tree.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    removeBelow(tree);
    RemoveDirectoryW(tree.c_str());
}

std::vector<std::wstring> findDumpFiles(const std::wstring& directory) {
    std::vector<std::wstring> files;
    collectFiles(directory, true, files);
    // The order of a listing depends on the file system; sorting makes results comparable.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::wstring> findAllFiles(const std::wstring& directory) {
    std::vector<std::wstring> files;
    collectFiles(directory, false, files);
    std::sort(files.begin(), files.end());
    return files;
}

int countEntries(const std::wstring& directory) {
    int count = 0;
    forEachEntry(directory, [&](const std::wstring&, const WIN32_FIND_DATAW&) { ++count; });
    return count;
}

long long fileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    // The low half is unsigned, so it fills the lower 32 bits without sign extension: high 1 and
    // low 0 give 4294967296.
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool fileExists(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<uint8_t> readFileBytes(const std::wstring& path) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw windowsError("CreateFileW", path);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) throw windowsError("GetFileSizeEx", path);
    std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    // An empty file needs no read. A short read counts as a failure, so the caller never gets a
    // partly filled buffer.
    if (!bytes.empty() &&
        (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) || got != bytes.size()))
        throw windowsError("ReadFile", path);
    return bytes;
}

void writeFileBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    // An existing file is replaced, and no one else can open it until the handle closes.
    UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) throw windowsError("CreateFileW", path);
    DWORD written = 0;
    if (!bytes.empty() && (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
                           written != bytes.size()))
        throw windowsError("WriteFile", path);
}

}  // namespace zefr_test
