/*
 * Reads a small file whole into memory under a size limit, cuts text into lines and makes random
 * hexadecimal names. readSmallFile only opens the file and leaves the limit and the reading to
 * readSmallFileFrom. Failures come back as an empty optional, with the Windows error code if the
 * caller asked for it.
 */
#include "upload/TextFile.h"

#include <rpc.h>

#include <cstdio>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

std::optional<std::string> readSmallFile(const std::wstring& path, DWORD maxSize, DWORD* error) {
    // Sharing all access, deletion included, lets another process write or replace the file while
    // it is read here.
    velmor::lumo::osdep::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        if (error != nullptr) *error = GetLastError();
        return std::nullopt;
    }
    return readSmallFileFrom(file.get(), maxSize, error);
}

std::optional<std::string> readSmallFileFrom(HANDLE file, DWORD maxSize, DWORD* error) {
    auto fail = [error](DWORD code) -> std::optional<std::string> {
        if (error != nullptr) *error = code;
        return std::nullopt;
    };
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size)) return fail(GetLastError());
    // A file of exactly maxSize bytes still passes. The test comes before the allocation, so a
    // huge file costs no memory.
    if (size.QuadPart > maxSize) return fail(ERROR_FILE_TOO_LARGE);
    std::string text(static_cast<size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    // Reading starts at the handle's current position. An empty file gives empty text, not a
    // failure.
    if (!text.empty() && !ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &got, nullptr))
        return fail(GetLastError());
    // Fewer bytes may arrive than the size promised, for instance if the file shrank meanwhile.
    text.resize(got);
    return text;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A final line break adds no empty line: "a\n\nb\n" gives "a", "" and "b", where splitAt would
    // give a fourth, empty piece.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string randomHexText() {
    UUID uuid = {};
    UuidCreate(&uuid);
    char text[40];
    // The digits are 8 + 4 + 4 + 16 = 32, which fit the buffer with their terminator.
    std::snprintf(text, sizeof(text), "%08lx%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(uuid.Data1), uuid.Data2, uuid.Data3, uuid.Data4[0], uuid.Data4[1],
                  uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5], uuid.Data4[6], uuid.Data4[7]);
    return text;
}

}  // namespace ZEFR
