// The context block that a protected process keeps for the fast-fail
// module: what the module needs to write the process's dump from the
// error-reporting host after a crash that no handler of the process saw.
//
// The process fills it before any crash (FastFailRegistration) and hands its
// address to the system with the module's registration; the module reads it
// from the crashed process, which it does not trust: every field is checked
// before it is used.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace ZEFR {

constexpr uint32_t FastFailContextMagic = 0x4646465A;  // "ZFFF"
constexpr uint32_t FastFailDumpIdLength = 36;
constexpr uint32_t FastFailDumpIdCapacity = 40;           // characters: the id, a terminator, zeros
constexpr uint32_t FastFailDirectoryCapacity = MAX_PATH;  // characters, the terminator included
// The longest dump directory: a backslash, a dump id and ".dmp" (or ".tmp")
// must still fit in a path of MAX_PATH - 1 characters. The crash server
// allows the same.
constexpr uint32_t FastFailDirectoryLimit = MAX_PATH - 1 - 1 - FastFailDumpIdLength - 4;

// Values of crashDumped.
constexpr LONG FastFailCrashNotDumped = 0;
constexpr LONG FastFailCrashDumped = 1;

struct FastFailContextBlock {
    uint32_t magic;           // FastFailContextMagic while the registration lasts
    uint32_t size;            // sizeof(FastFailContextBlock)
    uint32_t dumpType;        // the handler's MINIDUMP_TYPE: 0 or 7
    uint32_t handlerOptions;  // the host's ZEFR_OPTION_* bits
    // FastFailCrashDumped once the library has dumped the crash that is
    // ending the process (an abort whose runtime fast-fails afterwards): the
    // module then writes no second dump.
    LONG crashDumped;
    uint32_t dumpDirectoryLength;  // characters before the terminator
    wchar_t nextDumpId[FastFailDumpIdCapacity];
    wchar_t dumpDirectory[FastFailDirectoryCapacity];  // absolute, terminated at dumpDirectoryLength
};
static_assert(offsetof(FastFailContextBlock, nextDumpId) == 24, "context block layout");
static_assert(sizeof(FastFailContextBlock) == 24 + 2 * (FastFailDumpIdCapacity + FastFailDirectoryCapacity),
              "context block layout");

// Whether the text is a dump id: 36 lower-case hexadecimal digits and
// hyphens in the identifier's places, then a terminator. Reads no character
// past the first that does not fit.
constexpr bool isDumpIdText(const wchar_t* text) noexcept {
    if (text == nullptr) return false;
    for (uint32_t i = 0; i < FastFailDumpIdLength; ++i) {
        wchar_t c = text[i];
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        bool fits = hyphen ? c == L'-' : (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
        if (!fits) return false;
    }
    return text[FastFailDumpIdLength] == L'\0';
}
static_assert(isDumpIdText(L"0123abcd-4567-89ef-0123-456789abcdef") &&
                  !isDumpIdText(L"0123ABCD-4567-89ef-0123-456789abcdef") &&
                  !isDumpIdText(L"0123abcd-4567-89ef-0123-456789abcdef0") && !isDumpIdText(L"0123abcd"),
              "dump id texts");

}  // namespace ZEFR
