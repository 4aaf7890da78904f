/*
 * Implements the file helpers of the storage tests as thin wrappers over wide-character Windows
 * calls. A step that cannot be carried out throws through fail, so a test stops at broken
 * preparation instead of reporting a misleading result later. The two query helpers do not throw,
 * because a missing path is an ordinary answer for them.
 */
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace storagetest {

namespace {

using velmor::lumo::osdep::UniqueHandle;

// Adds the last system error to the message. Marked as not returning, so callers may go on as if
// their handle or result were good.
[[noreturn]] void fail(const char* what, const std::wstring& path) {
    std::string narrow(path.begin(), path.end());
    throw std::runtime_error(std::string(what) + " failed (" + std::to_string(GetLastError()) + "): " + narrow);
}

}  // namespace

std::wstring join(const std::wstring& directory, const std::wstring& name) { return directory + L"\\" + name; }

void writeFile(const std::wstring& path, const char* content) {
    // CREATE_NEW refuses an existing file, so two steps of a test cannot overwrite each other's
    // file by mistake.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) fail("CreateFileW", path);
    DWORD written = 0;
    if (!WriteFile(file.get(), content, static_cast<DWORD>(strlen(content)), &written, nullptr))
        fail("WriteFile", path);
}

void makeDirectory(const std::wstring& path) {
    if (!CreateDirectoryW(path.c_str(), nullptr)) fail("CreateDirectoryW", path);
}

// Any failure to read the attributes counts as absent, not just a missing entry.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Returns INVALID_FILE_ATTRIBUTES, which has all bits set, when the path cannot be read. Check
// that it exists before testing single bits.
DWORD attributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

void setAttributes(const std::wstring& path, DWORD attributes) {
    if (!SetFileAttributesW(path.c_str(), attributes)) fail("SetFileAttributesW", path);
}

void setLastWriteTime(const std::wstring& path, uint64_t fileTime) {
    // Windows opens a directory only with the backup-semantics flag, and the right to write
    // attributes is enough to set times, even on a read-only file.
    UniqueHandle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) fail("CreateFileW", path);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(fileTime);
    time.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    if (!SetFileTime(file.get(), nullptr, nullptr, &time)) fail("SetFileTime", path);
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
    // On success the length leaves out the closing null; if the buffer is too small, the call
    // returns the size needed. A value of 32768 or more thus means the buffer was not filled.
    if (length == 0 || length >= 32768) fail("GetCurrentDirectoryW", L"");
    m_previous.assign(buffer, length);
    if (!SetCurrentDirectoryW(path.c_str())) fail("SetCurrentDirectoryW", path);
}

// The result is ignored because a destructor must not throw.
CurrentDirectory::~CurrentDirectory() { SetCurrentDirectoryW(m_previous.c_str()); }

}  // namespace storagetest
