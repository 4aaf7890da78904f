/*
 * Splices a user's SID text into a dump directory at the depth a reply word gives, and obtains
 * such a text from the process token.
 */
#include "client/PlacedDumpDirectory.h"

#include <sddl.h>

#include "common/PipeProtocol.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

using velmor::lumo::String;
using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

bool placedDumpDirectory(uint32_t word, const String& directory, const String& userSid, String& placed) {
    placed = String();
    if ((word & DumpsInUserFolder) == 0 || (word & ~(DumpsInUserFolder | DumpRootNamesMask)) != 0) return false;
    if (userSid.isEmpty()) return false;
    const wchar_t* text = directory.text();
    const uint32_t length = directory.length();
    if (length < 3 || text[1] != L':' || !isSeparator(text[2])) return false;
    // Past the drive and N names, each after its separators.
    uint32_t position = 2;
    // With N = 1, C:\dumps\app moves position from 2 to 8 and gives C:\dumps\S-1-5-18\app; with N
    // = 2 position reaches the end and the SID goes last; N = 3 finds no third name and fails.
    for (uint32_t name = 0; name < (word & DumpRootNamesMask); ++name) {
        while (position < length && isSeparator(text[position])) ++position;
        if (position == length) return false;
        while (position < length && !isSeparator(text[position])) ++position;
    }
    placed = String(text, text + position) + L"\\" + userSid + String(text + position, text + length);
    return true;
}

bool processUserSidText(String& text) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    UniqueHandle token(raw);
    // The SID lies behind the TOKEN_USER that points to it, so the buffer has room for the largest
    // SID and the union keeps it aligned.
    union {
        TOKEN_USER user;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } user;
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, &user, sizeof(user), &size)) return false;
    LPWSTR converted = nullptr;
    if (!ConvertSidToStringSidW(user.user.User.Sid, &converted)) return false;
    // Takes ownership before the String copy, which can throw.
    UniqueLocalMemory convertedOwner(converted);
    text = String(converted);
    return true;
}

}  // namespace ZEFR
