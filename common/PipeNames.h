// The names of the crash server's pipes, as the handler connects to them and
// the server creates them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "common/TextCopy.h"

namespace ZEFR {

// The directory of the server's pipes; the per-process message pipe is this
// directory followed by the 36-character identifier text of the handler.
#define ZEFR_PIPE_DIRECTORY L"\\\\.\\pipe\\ZEFRCrashServices\\"
constexpr const wchar_t PipeDirectory[] = ZEFR_PIPE_DIRECTORY;
// The global master pipe; the session master pipe is this name, "_" and the
// session id in decimal (at most 63 characters).
constexpr const wchar_t GlobalMasterPipeName[] = ZEFR_PIPE_DIRECTORY L"MasterPipe64";
constexpr size_t MasterPipeNameCapacity = 64;  // characters with the terminator
#undef ZEFR_PIPE_DIRECTORY

// The one rule for the session master pipe's name,
//     \\.\pipe\ZEFRCrashServices\MasterPipe64_<session id in decimal>
// for the handler, which looks for a server of its session, and for the
// server, which listens under it. Writes the name and its terminator into the
// caller's buffer of `capacity` characters and returns its length without
// the terminator; returns 0 (and leaves an empty text when capacity > 0) when
// the name does not fit. MasterPipeNameCapacity characters always suffice.
// Allocates nothing and calls nothing, so a handler may prepare the name at
// any time; formatOwnSessionMasterPipeName below finds this process's session.
constexpr size_t formatSessionMasterPipeName(uint32_t sessionId, wchar_t* name, size_t capacity) noexcept {
    constexpr size_t prefixLength = sizeof(GlobalMasterPipeName) / sizeof(wchar_t) - 1;
    wchar_t digits[10] = {};  // enough for any 32-bit value
    size_t digitCount = 0;
    do {
        digits[digitCount++] = static_cast<wchar_t>(L'0' + sessionId % 10);
        sessionId /= 10;
    } while (sessionId != 0);
    const size_t length = prefixLength + 1 + digitCount;
    if (length >= capacity) {
        if (capacity > 0) name[0] = L'\0';
        return 0;
    }
    copyBoundedText(name, capacity, GlobalMasterPipeName, prefixLength);
    name[prefixLength] = L'_';
    for (size_t i = 0; i < digitCount; ++i) name[prefixLength + 1 + i] = digits[digitCount - 1 - i];
    name[length] = L'\0';
    return length;
}

template <size_t Capacity>
constexpr size_t formatSessionMasterPipeName(uint32_t sessionId, wchar_t (&name)[Capacity]) noexcept {
    return formatSessionMasterPipeName(sessionId, name, Capacity);
}

// The session master pipe's name for the session of this process (session 0
// when the system cannot tell it), as the handler looks for it and the server
// listens under it. Allocates nothing; asks the system for the session id.
inline size_t formatOwnSessionMasterPipeName(wchar_t (&name)[MasterPipeNameCapacity]) noexcept {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
    return formatSessionMasterPipeName(session, name);
}

namespace pipe_name_checks {
// The longest name (the largest session id) fits the capacity; a buffer just
// large enough takes a name, one a character shorter gets none of it.
constexpr bool longestNameFits() {
    wchar_t name[MasterPipeNameCapacity] = {};
    return formatSessionMasterPipeName(UINT32_MAX, name) == 50 && name[39] == L'_' && name[40] == L'4' &&
           name[49] == L'5' && name[50] == L'\0';
}
constexpr bool boundIsExact() {
    wchar_t exact[43] = {};  // "..._12" is 42 characters
    wchar_t shorter[42] = {L'x'};
    return formatSessionMasterPipeName(12, exact) == 42 && exact[42] == L'\0' &&
           formatSessionMasterPipeName(12, shorter) == 0 && shorter[0] == L'\0';
}
static_assert(longestNameFits(), "session master pipe name capacity");
static_assert(boundIsExact(), "session master pipe name bound");
}  // namespace pipe_name_checks

}  // namespace ZEFR
