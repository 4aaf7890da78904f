#pragma once
// Real files in a fresh directory under the Windows temp folder, made and
// removed again with plain system calls (independent of the code under test).

#include "tests/support/TemporaryDirectory.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/StringList.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace storagetest {

// The directories of these tests are the support library's.
using zefr_test::TemporaryDirectory;

std::wstring join(const std::wstring& directory, const std::wstring& name);

void writeFile(const std::wstring& path, const char* content = "dump");
void makeDirectory(const std::wstring& path);
bool exists(const std::wstring& path);
DWORD attributesOf(const std::wstring& path);
void setAttributes(const std::wstring& path, DWORD attributes);
// Sets the last-write time of a file or directory (ticks since 1601).
void setLastWriteTime(const std::wstring& path, uint64_t fileTime);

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
