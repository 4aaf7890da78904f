#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace storagetest {

namespace {

std::atomic<unsigned> g_directoryCount{0};

[[noreturn]] void fail(const char* what, const std::wstring& path) {
    std::string narrow(path.begin(), path.end());
    throw std::runtime_error(std::string(what) + " failed (" + std::to_string(GetLastError()) + "): " + narrow);
}

}  // namespace

TempDirectory::TempDirectory() {
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) fail("GetTempPathW", L"");
    std::wstring base(temp, length);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring candidate = base + L"zefr-storage-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(g_directoryCount++);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            m_path = candidate;
            return;
        }
    }
    fail("CreateDirectoryW", base);
}

TempDirectory::~TempDirectory() { removeAll(m_path); }

std::wstring TempDirectory::operator/(const std::wstring& name) const { return join(m_path, name); }

std::wstring join(const std::wstring& directory, const std::wstring& name) { return directory + L"\\" + name; }

void writeFile(const std::wstring& path, const char* content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("CreateFileW", path);
    DWORD written = 0;
    BOOL ok = WriteFile(file, content, static_cast<DWORD>(strlen(content)), &written, nullptr);
    CloseHandle(file);
    if (!ok) fail("WriteFile", path);
}

void makeDirectory(const std::wstring& path) {
    if (!CreateDirectoryW(path.c_str(), nullptr)) fail("CreateDirectoryW", path);
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

DWORD attributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

void setAttributes(const std::wstring& path, DWORD attributes) {
    if (!SetFileAttributesW(path.c_str(), attributes)) fail("SetFileAttributesW", path);
}

void setLastWriteTime(const std::wstring& path, uint64_t fileTime) {
    HANDLE file =
        CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("CreateFileW", path);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(fileTime);
    time.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    BOOL ok = SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
    if (!ok) fail("SetFileTime", path);
}

void removeAll(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        std::vector<std::wstring> names;
        do {
            std::wstring name = data.cFileName;
            if (name != L"." && name != L"..") names.push_back(name);
        } while (FindNextFileW(search, &data));
        FindClose(search);
        for (const std::wstring& name : names) removeAll(join(path, name));
    }
    RemoveDirectoryW(path.c_str());
}

std::wstring toStd(const velmor::lumo::String& text) { return std::wstring(text.text(), text.length()); }

std::vector<std::wstring> sortedPaths(const velmor::lumo::StringList& list) {
    std::vector<std::wstring> paths;
    for (uint32_t i = 0; i < list.size(); ++i) paths.push_back(toStd(list[i]));
    std::sort(paths.begin(), paths.end());
    return paths;
}

CurrentDirectory::CurrentDirectory(const std::wstring& path) {
    wchar_t buffer[32768];
    DWORD length = GetCurrentDirectoryW(32768, buffer);
    if (length == 0 || length >= 32768) fail("GetCurrentDirectoryW", L"");
    m_previous.assign(buffer, length);
    if (!SetCurrentDirectoryW(path.c_str())) fail("SetCurrentDirectoryW", path);
}

CurrentDirectory::~CurrentDirectory() { SetCurrentDirectoryW(m_previous.c_str()); }

}  // namespace storagetest
