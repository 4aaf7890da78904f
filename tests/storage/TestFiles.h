#pragma once
// Real files in a fresh directory under the Windows temp folder, removed again
// by the fixture with plain system calls (independent of the code under test).

#include "velmor/lumo/String.h"
#include "velmor/lumo/StringList.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace storagetest {

class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::wstring& path() const { return m_path; }
    // m_path + "\" + name
    std::wstring operator/(const std::wstring& name) const;

private:
    std::wstring m_path;
};

std::wstring join(const std::wstring& directory, const std::wstring& name);

void writeFile(const std::wstring& path, const char* content = "dump");
void makeDirectory(const std::wstring& path);
bool exists(const std::wstring& path);
DWORD attributesOf(const std::wstring& path);
void setAttributes(const std::wstring& path, DWORD attributes);
// Sets the last-write time of a file or directory (ticks since 1601).
void setLastWriteTime(const std::wstring& path, uint64_t fileTime);

// Removes a tree with plain system calls; reparse points are left alone.
void removeAll(const std::wstring& path);

std::wstring toStd(const velmor::lumo::String& text);
// The list's paths, sorted by code unit.
std::vector<std::wstring> sortedPaths(const velmor::lumo::StringList& list);

// Changes the current directory for the lifetime of the object.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::wstring& path);
    ~CurrentDirectory();
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::wstring m_previous;
};

}  // namespace storagetest
