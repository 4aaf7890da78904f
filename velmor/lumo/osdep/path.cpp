#include "velmor/lumo/osdep/path.h"

#include "velmor/lumo/NumericCast.h"
#include "velmor/lumo/exception/AccessDenied.h"
#include "velmor/lumo/exception/InvalidArgument.h"
#include "velmor/lumo/exception/NonexistentException.h"
#include "velmor/lumo/exception/Throw.h"
#include "velmor/lumo/osdep/FindFiles.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "velmor/lumo/osdep/WinError.h"

#include <windows.h>

#include <cwctype>
#include <string>
#include <vector>

namespace velmor::lumo::osdep {

namespace {

bool isLetter(wchar_t ch) { return ch != L'\0' && std::iswalpha(static_cast<wint_t>(ch)) != 0; }

String fromBuffer(const std::wstring& buffer) {
    return String(buffer.data(), NumericCast<uint32_t>(static_cast<uint64_t>(buffer.size())));
}

// Length of a leading drive ("X:" or "XY:") within the first `length`
// characters, 0 when the text does not start with one.
uint32_t driveLength(const wchar_t* text, uint32_t length) {
    if (length < 2 || !isLetter(text[0])) return 0;
    uint32_t colon = isLetter(text[1]) ? 2 : 1;
    return colon < length && text[colon] == L':' ? colon + 1 : 0;
}

// The attributes of an absolute path, INVALID_FILE_ATTRIBUTES when the path is
// relative or its attributes cannot be read.
DWORD absolutePathAttributes(const wchar_t* path) {
    if (!isAbsolutePath(path)) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(path);
}

bool isDirectoryAttributes(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isReparsePointAttributes(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The reparse tag that the system reports for the path, 0 when it reports none.
DWORD reparseTag(const wchar_t* path) {
    WIN32_FIND_DATAW data;
    UniqueFindHandle search(FindFirstFileW(path, &data));
    if (!search) return 0;
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
}

bool systemOffersSymbolicLinks() {
    static const bool offered = [] {
        HMODULE kernel = GetModuleHandleW(L"Kernel32.dll");
        return kernel != nullptr && GetProcAddress(kernel, "CreateSymbolicLinkW") != nullptr;
    }();
    return offered;
}

bool isComponent(const wchar_t* text, uint32_t count, const wchar_t* name) {
    return std::wstring::traits_type::length(name) == count &&
           std::wstring::traits_type::compare(text, name, count) == 0;
}

// Removes a directory that is a reparse point without entering it. A reparse
// point whose tag the system cannot report (Wine shows host links that way)
// is refused: removing it there acts on the link's target instead.
void removeReparseDirectory(const wchar_t* path) {
    if (reparseTag(path) == 0) LUMO_THROW(exception::AccessDenied(String(path)));
    removeDirectory(path);
}

}  // namespace

bool isAbsolutePath(const wchar_t* path) {
    if (path == nullptr || path[0] == L'\0') return false;
    if (path[0] == L'\\') return path[1] == L'\\';
    if (!isLetter(path[0])) return false;
    uint32_t next = isLetter(path[1]) ? 2 : 1;
    return path[next] == L':' && path[next + 1] == L'\\';
}

bool isAbsolutePath(const String& path) { return isAbsolutePath(path.text()); }

bool isDirectory(const wchar_t* path) { return isDirectoryAttributes(absolutePathAttributes(path)); }

bool isDirectory(const String& path) { return isDirectory(path.text()); }

bool isSymbolicLink(const wchar_t* path) {
    if (!isReparsePointAttributes(absolutePathAttributes(path))) return false;
    return reparseTag(path) == IO_REPARSE_TAG_SYMLINK;
}

bool isSymbolicLink(const String& path) { return isSymbolicLink(path.text()); }

String joinPath(const String& directory, const String& path) {
    if (directory.isEmpty() || isAbsolutePath(path)) return path;
    if (directory[directory.length() - 1] == L'\\') return directory + path;
    return directory + L"\\" + path;
}

void ensureTrailingBackslash(String& path) {
    if (path.isEmpty()) LUMO_THROW(exception::InvalidArgument());
    if (path[path.length() - 1] != L'\\') path.append(L"\\");
}

String currentDirectory() {
    wchar_t buffer[MAX_PATH + 1];
    DWORD result = GetCurrentDirectoryW(MAX_PATH + 1, buffer);
    if (result == 0) LUMO_THROW(WinError());
    if (result <= MAX_PATH) return String(buffer, result);
    // Longer than the classic limit: the system told us the size it needs
    // (which may grow again if another thread changes directory meanwhile).
    std::vector<wchar_t> large;
    while (true) {
        large.resize(result);
        DWORD written = GetCurrentDirectoryW(result, large.data());
        if (written == 0) LUMO_THROW(WinError());
        if (written < result) return String(large.data(), written);
        result = written;
    }
}

String absolutePath(const String& path) {
    if (path.length() == 1 && path[0] == L'.') return currentDirectory();
    if (isAbsolutePath(path)) return path;
    return joinPath(currentDirectory(), path);
}

String directoryPart(const String& path) {
    const wchar_t* text = path.text();
    const uint32_t length = path.length();
    uint32_t start = driveLength(text, length);
    while (start < length && text[start] == L'\\') ++start;
    if (start == length) return path;
    uint32_t last = length;
    for (uint32_t i = length; i > start; --i) {
        if (text[i - 1] == L'\\') {
            last = i - 1;
            break;
        }
    }
    if (last == length) return path.substring(0, start);
    // text[start] is no backslash, so the run ends above it.
    while (text[last - 1] == L'\\') --last;
    return path.substring(0, last);
}

String withBackslashes(const String& path) {
    std::wstring copy(path.text(), path.length());
    for (wchar_t& ch : copy) {
        if (ch == L'/') ch = L'\\';
    }
    return fromBuffer(copy);
}

String longPathForm(const String& path) {
    const wchar_t* text = path.text();
    if (path.length() >= 4 && text[0] == L'\\' && text[1] == L'\\' && text[2] == L'?' && text[3] == L'\\') return path;
    String resolved = normalizeDots(absolutePath(withBackslashes(path)));
    if (resolved.isEmpty()) return resolved;
    if (resolved[0] == L'\\') return L"\\\\?\\UNC" + resolved.substring(1);
    return L"\\\\?\\" + resolved;
}

String normalizeDots(const String& path) {
    if (!isAbsolutePath(path)) return String();
    if (path.find(L'.') == String::npos) return path;

    const wchar_t* text = path.text();
    const uint32_t length = path.length();
    const bool endsWithBackslash = text[length - 1] == L'\\';

    struct Component {
        uint32_t start;
        uint32_t count;
    };
    std::vector<Component> components;
    uint32_t start = 0;
    uint32_t i = 0;
    if (length >= 2 && text[0] == L'\\' && text[1] == L'\\') {
        // The first backslash does not split: it stays as a component of its
        // own, which puts both leading backslashes back into the result.
        components.push_back({0, 1});
        start = 2;
        i = 2;
    }
    for (; i < length; ++i) {
        if (text[i] == L'\\') {
            components.push_back({start, i - start});
            start = i + 1;
        }
    }
    if (start < length) components.push_back({start, length - start});

    // Walk from the back, keeping the indices of the surviving components.
    std::vector<size_t> kept;
    uint32_t pendingParents = 0;
    for (size_t k = components.size(); k-- > 0;) {
        const wchar_t* name = text + components[k].start;
        const uint32_t count = components[k].count;
        if (isComponent(name, count, L"...")) return String();
        if (isComponent(name, count, L"..")) {
            ++pendingParents;
            continue;
        }
        if (isComponent(name, count, L".")) continue;
        if (pendingParents > 0) {
            if (k == 0) return String();  // above the drive or the network root
            --pendingParents;
            continue;
        }
        kept.push_back(k);
    }
    if (pendingParents > 0) return String();

    std::wstring result;
    result.reserve(length + 1);
    for (size_t k = kept.size(); k-- > 0;) {
        result.append(text + components[kept[k]].start, components[kept[k]].count);
        result.push_back(L'\\');
    }
    String normalized = fromBuffer(result);
    return endsWithBackslash ? normalized : directoryPart(normalized);
}

void deleteFile(const wchar_t* path, bool quiet) {
    if (!isAbsolutePath(path)) {
        if (quiet) return;
        LUMO_THROW(exception::InvalidArgument());
    }
    // Wide calls throughout: the narrow form of a path loses every character
    // that the ANSI code page lacks and then names no file at all.
    if (DeleteFileW(path)) return;
    DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(path);

    // A directory symbolic link is removed as a directory (the file call
    // refuses directories, and leaves the link in place when it does).
    if (isDirectoryAttributes(attributes) && isReparsePointAttributes(attributes) && systemOffersSymbolicLinks() &&
        reparseTag(path) == IO_REPARSE_TAG_SYMLINK) {
        if (!RemoveDirectoryW(path) && !quiet) LUMO_THROW(exception::AccessDenied(String(path)));
        return;
    }

    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0) {
        if (SetFileAttributesW(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN))) {
            if (DeleteFileW(path)) return;
            error = GetLastError();
            // The file stays, so it keeps the attributes it had.
            SetFileAttributesW(path, attributes);
        }
    }
    if (!quiet) LUMO_THROW(WinError(error));
}

void deleteFile(const String& path, bool quiet) { deleteFile(path.text(), quiet); }

void removeDirectory(const wchar_t* path) {
    if (!isDirectory(path)) LUMO_THROW(exception::NonexistentException());
    if (!RemoveDirectoryW(path)) LUMO_THROW(exception::AccessDenied(String(path)));
}

void removeDirectory(const String& path) { removeDirectory(path.text()); }

void removeTree(const wchar_t* path) {
    const DWORD attributes = absolutePathAttributes(path);
    if (!isDirectoryAttributes(attributes)) LUMO_THROW(exception::NonexistentException());
    // Never list a reparse point, whatever its tag: its entries may belong to
    // a directory elsewhere.
    if (isReparsePointAttributes(attributes)) {
        removeReparseDirectory(path);
        return;
    }
    const String directory(path);
    FindFiles finder;
    const StringList entries = finder.find(joinPath(directory, String(L"*")), FindFiles::IncludeHidden);
    for (uint32_t i = 0; i < entries.size(); ++i) {
        const String& entry = entries[i];
        if (isDirectory(entry))
            removeTree(entry);
        else
            deleteFile(entry, false);
    }
    removeDirectory(path);
}

void removeTree(const String& path) { removeTree(path.text()); }

}  // namespace velmor::lumo::osdep
