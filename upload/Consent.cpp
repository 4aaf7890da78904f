/*
 * Decides whether a dump may be sent, from the consent flags in its context and an answer given
 * later. machineConsent reads one such answer from the registry, combineConsent merges two of
 * them, and decideConsent weighs the outcome against what the dump recorded.
 */
#include "upload/Consent.h"

#include <windows.h>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {
namespace {

const wchar_t kSettingKey[] = L"Software\\Velmor\\Common\\Services\\VelmorErrorReporting";
// The view that GenerateFullDumps is read from, for one place of the
// library's machine-wide values.
constexpr REGSAM kSettingAccess = KEY_READ | KEY_WOW64_32KEY;

}  // namespace

const wchar_t kConsentValueName[] = L"UploadConsent";

LaterConsent machineConsent() {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingKey, 0, kSettingAccess, &opened) != ERROR_SUCCESS)
        return LaterConsent();
    velmor::lumo::osdep::UniqueRegKey key(opened);
    DWORD type = 0;
    wchar_t text[2] = {};
    // In bytes, as the registry counts: two UTF-16 units make 4. The call overwrites it with the
    // size of the stored value, which the check below compares with 4 again, so that "1" without
    // its terminator is no answer.
    DWORD size = sizeof(text);
    const LONG status =
        RegQueryValueExW(key.get(), kConsentValueName, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    // One character and its terminator; a longer text is ERROR_MORE_DATA.
    if (status != ERROR_SUCCESS || type != REG_SZ || size != sizeof(text) || text[1] != L'\0') return LaterConsent();
    const char* source = "the machine's UploadConsent value";
    if (text[0] == L'1') return LaterConsent{ConsentAnswer::Given, source};
    if (text[0] == L'0') return LaterConsent{ConsentAnswer::Refused, source};
    return LaterConsent();
}

LaterConsent combineConsent(const LaterConsent& one, const LaterConsent& other) {
    if (one.answer == ConsentAnswer::Refused) return one;
    if (other.answer == ConsentAnswer::Refused) return other;
    // Neither is a refusal from here on. If one holds no answer, the other is returned, which may
    // hold none either.
    if (one.answer == ConsentAnswer::Given) return one;
    return other;
}

ConsentDecision decideConsent(const DumpReport& report, const LaterConsent& later) {
    if (!report.context || (report.context->flags & ZEFR_CONTEXT_CONSENT_REQUIRED) == 0) return ConsentDecision();
    const uint32_t flags = report.context->flags;
    // The later answer is tested before the recorded flags, so a dump written with consent refused
    // still goes once consent is given, and one written with consent given is held after a later
    // refusal.
    if (later.answer == ConsentAnswer::Refused) return ConsentDecision{false, "consent refused by " + later.source};
    if (later.answer == ConsentAnswer::Given) return ConsentDecision();
    // Both recorded would be a damaged record: the refusal holds.
    if ((flags & ZEFR_CONTEXT_CONSENT_REFUSED) != 0)
        return ConsentDecision{false, "the user refused consent when the dump was written"};
    if ((flags & ZEFR_CONTEXT_CONSENT_GIVEN) != 0) return ConsentDecision();
    return ConsentDecision{false, "the host asks the user's consent, and none was given"};
}

}  // namespace ZEFR
