#include "velmor/lumo/osdep/LoadSystemLibrary.h"

#include <cwchar>

namespace velmor::lumo::osdep {

namespace {

// "folder\name" in a buffer of MAX_PATH characters; false when it does not fit.
bool joinPath(wchar_t (&path)[MAX_PATH], DWORD folderLength, const wchar_t* name) {
    const size_t nameLength = wcslen(name);
    if (folderLength == 0 || folderLength + 1 + nameLength >= MAX_PATH) return false;
    path[folderLength] = L'\\';
    wmemcpy(path + folderLength + 1, name, nameLength + 1);
    return true;
}

HMODULE loadBesideExecutable(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    while (length > 0 && path[length - 1] != L'\\') --length;
    if (length == 0 || !joinPath(path, length - 1, name)) return nullptr;
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return nullptr;
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE loadFromSystemFolder(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || !joinPath(path, length, name)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

HMODULE LoadSystemLibrary(const wchar_t* name, LibrarySource source) noexcept {
    const bool besideExecutable = source == LibrarySource::ExecutableFolderThenSystem;
    const DWORD search = LOAD_LIBRARY_SEARCH_SYSTEM32 | (besideExecutable ? LOAD_LIBRARY_SEARCH_APPLICATION_DIR : 0);
    if (HMODULE module = LoadLibraryExW(name, nullptr, search)) return module;
    if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
    // The restricted search is unknown to this system: the same places by path.
    if (HMODULE loaded = GetModuleHandleW(name)) {
        wchar_t path[MAX_PATH];
        const DWORD length = GetModuleFileNameW(loaded, path, MAX_PATH);
        if (length != 0 && length < MAX_PATH) return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (besideExecutable) {
        if (HMODULE module = loadBesideExecutable(name)) return module;
    }
    return loadFromSystemFolder(name);
}

}  // namespace velmor::lumo::osdep
