// The rule for the paths of the files a host attaches to its dumps, and the
// names their copies get beside a dump. The library checks a path when the
// host names it; the crash server checks it again when it reads it out of
// the process, since it trusts no client.
//
// Allocates nothing, takes no lock and calls nothing: the dump writers use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zefrInterface.h"

namespace ZEFR {

namespace attachment_paths {

constexpr bool isForbiddenCharacter(wchar_t c) noexcept {
    return c < 0x20 || c == L'<' || c == L'>' || c == L'"' || c == L'/' || c == L'|' || c == L'?' || c == L'*' ||
           c == L':';
}

constexpr wchar_t upper(wchar_t c) noexcept { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

// Whether name[0..length) is the name of a device that every directory has
// (CON, NUL, COM1, "nul.txt" too): opening it reaches the device.
constexpr bool isDeviceName(const wchar_t* name, size_t length) noexcept {
    size_t base = 0;
    while (base < length && name[base] != L'.') ++base;
    const wchar_t* const fixed[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* device : fixed) {
        size_t i = 0;
        while (device[i] != L'\0' && i < base && upper(name[i]) == device[i]) ++i;
        if (device[i] == L'\0' && i == base) return true;
    }
    if (base == 4 && ((upper(name[0]) == L'C' && upper(name[1]) == L'O' && upper(name[2]) == L'M') ||
                      (upper(name[0]) == L'L' && upper(name[1]) == L'P' && upper(name[2]) == L'T')))
        return name[3] >= L'0' && name[3] <= L'9';
    return false;
}

}  // namespace attachment_paths

// X:\ and one name or more, at most ZEFR_ATTACHMENT_PATH_CHARACTERS - 1
// characters: no relative, network, device or \\?\ path, no colon after the
// drive's (no stream names), none of the characters a file name cannot
// hold, no name that is empty, ends in a dot or a space (".", "..", the
// names Windows would cut) or names a device. Reads at most one character
// past the longest path taken, and none past a terminator.
constexpr bool isAttachmentPath(const wchar_t* path) noexcept {
    using namespace attachment_paths;
    if (!path) return false;
    const wchar_t drive = upper(path[0]);
    if (drive < L'A' || drive > L'Z' || path[1] != L':' || path[2] != L'\\') return false;
    size_t nameStart = 3;
    size_t i = 3;
    for (; path[i] != L'\0'; ++i) {
        if (i >= ZEFR_ATTACHMENT_PATH_CHARACTERS - 1) return false;
        const wchar_t c = path[i];
        if (c == L'\\') {
            if (i == nameStart || path[i - 1] == L'.' || path[i - 1] == L' ' ||
                isDeviceName(path + nameStart, i - nameStart))
                return false;
            nameStart = i + 1;
        } else if (isForbiddenCharacter(c)) {
            return false;
        }
    }
    return i > nameStart && path[i - 1] != L'.' && path[i - 1] != L' ' &&
           !isDeviceName(path + nameStart, i - nameStart);
}

// The name of an attachment's copy beside the dump: "<position>-<the path's
// last name>" (position from 1), always a plain name of a file: the path
// passed isAttachmentPath, whose names a file name can hold. False, and an
// empty name, for a path that does not pass or a position above 99.
constexpr bool attachmentCopyName(uint32_t position, const wchar_t* path,
                                  wchar_t (&name)[ZEFR_ATTACHMENT_PATH_CHARACTERS]) noexcept {
    name[0] = L'\0';
    if (!isAttachmentPath(path) || position == 0 || position > 99) return false;
    size_t last = 3;
    for (size_t i = 3; path[i] != L'\0'; ++i)
        if (path[i] == L'\\') last = i + 1;
    size_t out = 0;
    if (position >= 10) name[out++] = static_cast<wchar_t>(L'0' + position / 10);
    name[out++] = static_cast<wchar_t>(L'0' + position % 10);
    name[out++] = L'-';
    for (size_t i = last; path[i] != L'\0' && out < ZEFR_ATTACHMENT_PATH_CHARACTERS - 1; ++i) name[out++] = path[i];
    name[out] = L'\0';
    return true;
}

namespace attachment_path_checks {
constexpr bool named(uint32_t position, const wchar_t* path, const wchar_t* expected) {
    wchar_t name[ZEFR_ATTACHMENT_PATH_CHARACTERS] = {};
    if (!attachmentCopyName(position, path, name)) return expected == nullptr;
    size_t i = 0;
    for (; expected && expected[i] != L'\0'; ++i)
        if (name[i] != expected[i]) return false;
    return expected && name[i] == L'\0';
}
static_assert(isAttachmentPath(L"C:\\logs\\app.log") && isAttachmentPath(L"z:\\a"), "attachment paths");
static_assert(!isAttachmentPath(L"C:\\") && !isAttachmentPath(L"C:\\logs\\") && !isAttachmentPath(L"logs\\app.log") &&
                  !isAttachmentPath(L"\\\\server\\share\\a.log") && !isAttachmentPath(L"\\\\?\\C:\\a.log") &&
                  !isAttachmentPath(L"C:/logs/app.log") && !isAttachmentPath(L"C:\\a.log:stream") &&
                  !isAttachmentPath(L"C:\\logs\\..\\a.log") && !isAttachmentPath(L"C:\\a.log.") &&
                  !isAttachmentPath(L"C:\\logs\\NUL") && !isAttachmentPath(L"C:\\com1.txt") &&
                  !isAttachmentPath(L"C:\\con\\a.log") && !isAttachmentPath(nullptr),
              "attachment paths");
static_assert(isAttachmentPath(L"C:\\console.log") && isAttachmentPath(L"C:\\com10.log"), "attachment paths");
static_assert(named(1, L"C:\\logs\\app.log", L"1-app.log") && named(12, L"D:\\x", L"12-x") &&
                  named(1, L"C:\\", nullptr) && named(100, L"C:\\a", nullptr),
              "attachment copy names");
}  // namespace attachment_path_checks

}  // namespace ZEFR
