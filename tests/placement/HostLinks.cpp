#include "HostLinks.h"

#include <cstdio>

#include "tests/support/TemporaryDirectory.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace placement_test {

using velmor::lumo::osdep::UniqueHandle;

std::wstring linkFixtureRoot() {
    wchar_t buffer[4096];
    const DWORD length = GetEnvironmentVariableW(L"ZEFR_PLACEMENT_LINKS", buffer, 4096);
    if (length == 0 || length >= 4096) return std::wstring();
    std::wstring root(buffer, length);
    for (wchar_t& c : root)
        if (c == L'/') c = L'\\';
    if (root[0] == L'\\') root = L"Z:" + root;
    return root;
}

std::wstring hostPath(const std::wstring& path) {
    std::wstring host = path.substr(2);
    for (wchar_t& c : host)
        if (c == L'\\') c = L'/';
    return host;
}

bool runOnHost(const std::wstring& command, const std::wstring& marker) {
    DeleteFileW(marker.c_str());
    std::wstring line = L"Z:\\bin\\sh -c \"" + command + L" && touch '" + hostPath(marker) + L"'\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return false;
    UniqueHandle process(started.hProcess), thread(started.hThread);
    for (ULONGLONG end = GetTickCount64() + 30000; GetTickCount64() < end; Sleep(20))
        if (zefr_test::fileExists(marker)) return true;
    std::printf("[ waited   ] 30000 ms for the host's command to leave its marker: none came\n");
    return false;
}

bool swapForLink(const std::wstring& path, const std::wstring& target) {
    return runOnHost(L"mv '" + hostPath(path) + L"' '" + hostPath(path) + L"-away' && ln -s '" + hostPath(target) +
                         L"' '" + hostPath(path) + L"'",
                     path + L"-swapped");
}

bool isDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace placement_test
