/*
 * Makes the UUID that names a handler, turns it into text and builds pipe names. The formatting
 * works in the caller's fixed buffer, and identifierText wraps it for callers that may allocate a
 * String.
 */
#include "handler/Identifier.h"

#include "velmor/lumo/osdep/LoadSystemLibrary.h"

namespace ZEFR {

using velmor::lumo::String;

UUID createIdentifier() noexcept {
    UUID identifier = {};
    // From the system folder only; deliberately never freed: rpcrt4 stays
    // for the life of the process.
    HMODULE rpc =
        velmor::lumo::osdep::LoadSystemLibrary(L"rpcrt4.dll", velmor::lumo::osdep::LibrarySource::SystemFolderOnly);
    if (rpc) {
        auto create = reinterpret_cast<UuidCreateFunction>(reinterpret_cast<void*>(GetProcAddress(rpc, "UuidCreate")));
        if (create) create(&identifier);
    }
    return identifier;
}

void formatIdentifier(const UUID& identifier, wchar_t (&text)[IdentifierTextLength + 1]) noexcept {
    static const wchar_t digits[] = L"0123456789abcdef";
    wchar_t* out = text;
    // Writes the highest digit first and keeps leading zeros, so each group has a fixed width:
    // put(0x1A2, 4) shifts by 12, 8, 4 and 0 and gives "01a2".
    auto put = [&out](uint64_t value, int hexDigits) {
        for (int shift = (hexDigits - 1) * 4; shift >= 0; shift -= 4) *out++ = digits[(value >> shift) & 0xF];
    };
    put(identifier.Data1, 8);
    *out++ = L'-';
    put(identifier.Data2, 4);
    *out++ = L'-';
    put(identifier.Data3, 4);
    *out++ = L'-';
    // Data4 is a byte array, written in memory order. With it the text has 8+4+4+4+12 digits and 4
    // hyphens, exactly IdentifierTextLength.
    put(identifier.Data4[0], 2);
    put(identifier.Data4[1], 2);
    *out++ = L'-';
    for (int i = 2; i < 8; ++i) put(identifier.Data4[i], 2);
    *out = L'\0';
}

String identifierText(const UUID& identifier) {
    wchar_t text[IdentifierTextLength + 1];
    formatIdentifier(identifier, text);
    return String(text);
}

String messagePipeName(const String& identifierText) { return PipeDirectory + identifierText; }

String sessionMasterPipeName() {
    wchar_t name[MasterPipeNameCapacity];
    formatOwnSessionMasterPipeName(name);  // every session id fits
    return String(name);
}

}  // namespace ZEFR
