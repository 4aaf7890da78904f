#include "placement/DumpPlacement.h"

#include <rpc.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace ZEFR::placement {

const char* describe(DirectoryProblem problem) {
    switch (problem) {
    case DirectoryProblem::None: return "acceptable";
    case DirectoryProblem::Unterminated: return "dump directory not terminated";
    case DirectoryProblem::Empty: return "dump directory empty";
    case DirectoryProblem::NotAbsolute: return "dump directory not absolute";
    case DirectoryProblem::DevicePath: return "dump directory is a device path";
    case DirectoryProblem::BadComponent: return "dump directory has a relative or invalid name in it";
    case DirectoryProblem::DeviceName: return "dump directory has a device name in it";
    case DirectoryProblem::TooLong: return "dump directory too long";
    case DirectoryProblem::OutsideRoots: return "dump directory outside the dump roots for a client of another user";
    case DirectoryProblem::NetworkPath:
        return "dump directory is on a network share, which is not taken for a client of another user";
    case DirectoryProblem::NoUser: return "the user of a client of another user cannot be read";
    }
    return "unknown";
}

namespace {

bool isLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

bool equalNoCase(const wchar_t* a, const wchar_t* b, size_t length) {
    return CompareStringOrdinal(a, static_cast<int>(length), b, static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool isPlainName(const std::wstring& name) {
    if (name.empty()) return false;
    if (name.back() == L'.' || name.back() == L' ') return false;
    for (wchar_t c : name) {
        if (c < 0x20 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' || c == L'?' || c == L'*' ||
            c == L'\\' || c == L'/')
            return false;
    }
    return true;
}

DirectoryProblem checkDirectoryText(const std::wstring& text, std::wstring& normalized) {
    normalized.clear();
    if (text.empty()) return DirectoryProblem::Empty;
    std::wstring path = text;
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    if (path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') &&
        path[3] == L'\\')
        return DirectoryProblem::DevicePath;

    // The root: "X:\" or "\\server\share".
    std::wstring root;
    size_t position = 0;
    if (path.size() >= 3 && isLetter(path[0]) && path[1] == L':' && path[2] == L'\\') {
        root = path.substr(0, 2);
        position = 3;
    } else if (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\') {
        size_t serverEnd = path.find(L'\\', 2);
        if (serverEnd == std::wstring::npos || serverEnd == 2) return DirectoryProblem::NotAbsolute;
        size_t shareEnd = path.find(L'\\', serverEnd + 1);
        if (shareEnd == std::wstring::npos) shareEnd = path.size();
        std::wstring server = path.substr(2, serverEnd - 2);
        std::wstring share = path.substr(serverEnd + 1, shareEnd - serverEnd - 1);
        if (!isPlainName(server) || !isPlainName(share)) return DirectoryProblem::BadComponent;
        root = L"\\\\" + server + L"\\" + share;
        position = shareEnd;
    } else {
        return DirectoryProblem::NotAbsolute;
    }

    normalized = root;
    while (position < path.size()) {
        size_t end = path.find(L'\\', position);
        if (end == std::wstring::npos) end = path.size();
        if (end > position) {
            std::wstring name = path.substr(position, end - position);
            if (!isPlainName(name)) {
                normalized.clear();
                return DirectoryProblem::BadComponent;
            }
            if (isDeviceName(name)) {
                normalized.clear();
                return DirectoryProblem::DeviceName;
            }
            normalized += L'\\';
            normalized += name;
        }
        position = end + 1;
    }
    if (normalized.size() == 2) normalized += L'\\';  // the drive's root itself: "X:\"
    if (normalized.size() > MaximumDumpDirectoryLength) {
        normalized.clear();
        return DirectoryProblem::TooLong;
    }
    return DirectoryProblem::None;
}

DirectoryProblem checkDirectoryField(const wchar_t* field, size_t capacity, std::wstring& normalized) {
    normalized.clear();
    size_t length = 0;
    while (length < capacity && field[length] != L'\0') ++length;
    if (length == capacity) return DirectoryProblem::Unterminated;
    return checkDirectoryText(std::wstring(field, length), normalized);
}

const std::wstring* rootOf(const std::wstring& directory, const std::vector<std::wstring>& roots) {
    for (const std::wstring& root : roots) {
        if (root.empty() || directory.size() < root.size()) continue;
        if (!equalNoCase(directory.c_str(), root.c_str(), root.size())) continue;
        if (directory.size() == root.size() || root.back() == L'\\' || directory[root.size()] == L'\\') return &root;
    }
    return nullptr;
}

bool isUnderRoot(const std::wstring& directory, const std::vector<std::wstring>& roots) {
    return rootOf(directory, roots) != nullptr;
}

bool isNetworkPath(const std::wstring& directory) {
    return directory.size() >= 2 && directory[0] == L'\\' && directory[1] == L'\\';
}

std::wstring newDumpId() {
    UUID id = {};
    if (UuidCreate(&id) != RPC_S_OK) {
        // Still unique enough within this server: the time and a counter.
        static LONG counter = 0;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        id.Data1 = now.dwLowDateTime;
        id.Data2 = static_cast<unsigned short>(now.dwHighDateTime);
        id.Data3 = static_cast<unsigned short>(InterlockedIncrement(&counter));
        id.Data4[0] = static_cast<unsigned char>(GetCurrentProcessId());
    }
    wchar_t text[40];
    swprintf(text, 40, L"%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(id.Data1),
             id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
             id.Data4[6], id.Data4[7]);
    return text;
}

bool isDeviceName(const std::wstring& name) {
    // The part before the first dot, without trailing spaces, is what counts.
    size_t length = name.find(L'.');
    if (length == std::wstring::npos) length = name.size();
    while (length > 0 && name[length - 1] == L' ') --length;
    const std::wstring base = name.substr(0, length);
    static const wchar_t* const plain[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* device : plain) {
        const size_t deviceLength = wcslen(device);
        if (base.size() == deviceLength && equalNoCase(base.c_str(), device, deviceLength)) return true;
    }
    if (base.size() == 4 && (equalNoCase(base.c_str(), L"COM", 3) || equalNoCase(base.c_str(), L"LPT", 3))) {
        const wchar_t digit = base[3];
        return (digit >= L'1' && digit <= L'9') || digit == 0x00b9 || digit == 0x00b2 || digit == 0x00b3;
    }
    return false;
}

}  // namespace ZEFR::placement
