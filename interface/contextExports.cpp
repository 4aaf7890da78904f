// The exports that set the reports' context: tags, environment, release,
// user id, breadcrumbs, attachments, what may be sent and consent. They
// check their arguments, hand them to the process's ContextStore and turn
// its outcome into a result code. They take neither the interface lock nor
// the handler stack lock, so they work the same inside a host callback;
// there, as everywhere on a crash's way, a refusal writes no line.
#include <windows.h>

#include "common/AttachmentPaths.h"
#include "handler/ContextStore.h"
#include "interface/HostCallbackScope.h"
#include "interface/InterfaceState.h"
#include "interface/RefusalLine.h"
#include "interface/UploadAtStart.h"
#include "zefrInterface.h"

using ZEFR::ContextStore;
using ZEFR::HostCallbackScope;
using ZEFR::RefusalLine;

namespace {

using Outcome = ContextStore::Outcome;

// The line goes out unless the call came from inside a host callback.
HRESULT refusal(HRESULT code, RefusalLine& line) noexcept {
    // The caller has built the line on its stack by now; inside a callback it is simply dropped
    // and the host gets the bare code.
    if (HostCallbackScope::current()) return code;
    // write() returns the code the line was constructed with, so a caller has to give the same
    // code to the line and to this function, or the result would differ inside and outside a
    // callback.
    return line.write();
}

HRESULT refuseBusy(const wchar_t* exportName) noexcept {
    RefusalLine line(exportName, ZEFR_E_CONTEXT_BUSY);
    line.rule(L"another thread's write to the context did not end within ZEFR_CONTEXT_WRITE_WAIT_MILLISECONDS")
        .argument(L"milliseconds", static_cast<uint64_t>(ContextStore::WriteWaitMilliseconds));
    return refusal(ZEFR_E_CONTEXT_BUSY, line);
}

// Done, Busy: the same for every export.
HRESULT resultOf(const wchar_t* exportName, Outcome outcome) noexcept {
    // Every outcome but Busy becomes S_OK here. An export that reports NothingToDo or NoPlaceLeft
    // has to test for it before it calls this, or the host would be told that the change was made.
    if (outcome == Outcome::Busy) return refuseBusy(exportName);
    return S_OK;
}

// zefr_removeTag and zefr_removeAttachment: the name is required (E_POINTER),
// and one that is not set changes nothing (S_FALSE).
HRESULT removeNamed(const wchar_t* exportName, const wchar_t* argumentName, const wchar_t* name,
                    const wchar_t* requiredRule, const wchar_t* notSetRule,
                    Outcome (ContextStore::*remove)(const wchar_t*) noexcept) noexcept {
    if (!name) {
        RefusalLine line(exportName, E_POINTER);
        line.rule(requiredRule).argument(argumentName, name);
        return refusal(E_POINTER, line);
    }
    // The member pointer picks the store's operation, removeTag or removeAttachment, so both
    // exports share one set of checks and result codes.
    const Outcome outcome = (ContextStore::process().*remove)(name);
    // S_FALSE is a success code: a host that tests with SUCCEEDED or FAILED goes on as if the name
    // had been removed.
    if (outcome == Outcome::NothingToDo) {
        RefusalLine line(exportName, S_FALSE);
        line.rule(notSetRule).argument(argumentName, name);
        return refusal(S_FALSE, line);
    }
    return resultOf(exportName, outcome);
}

// zefr_setTag and zefr_addAttachment: every place of the kind is taken.
HRESULT refuseNoPlaceLeft(const wchar_t* exportName, const wchar_t* rule, uint32_t places, const wchar_t* argumentName,
                          const wchar_t* value) noexcept {
    RefusalLine line(exportName, E_FAIL);
    line.rule(rule).argument(L"places", static_cast<uint64_t>(places)).argument(argumentName, value);
    return refusal(E_FAIL, line);
}

size_t lengthUpTo(const wchar_t* text, size_t limit) noexcept {
    // Stops at the limit, so no character at or past text[limit] is read, however long the host's
    // text is. A result equal to the limit means "this long or longer".
    size_t length = 0;
    while (length < limit && text[length] != L'\0') ++length;
    return length;
}

}  // namespace

extern "C" HRESULT WINAPI zefr_setTag(const wchar_t* key, const wchar_t* value) {
    static const wchar_t Name[] = L"zefr_setTag";
    if (!key || !value) {
        RefusalLine line(Name, E_POINTER);
        // Both arguments are shown, so the line tells which of them was null.
        line.rule(L"a tag needs a key and a value (an empty text is a value)")
            .argument(L"key", key)
            .argument(L"value", value);
        return refusal(E_POINTER, line);
    }
    // With a limit of 32, for example, a key of 31 characters counts 31 and passes, while keys of
    // 32 and of 500 characters both count 32 and are refused below.
    const size_t keyLength = lengthUpTo(key, ZEFR_TAG_KEY_CHARACTERS);
    if (keyLength == 0 || keyLength >= ZEFR_TAG_KEY_CHARACTERS) {
        RefusalLine line(Name, E_INVALIDARG);
        line.rule(L"a tag key has 1 to 31 characters; a longer one is not cut, as it would name another tag")
            .argument(L"key", key);
        return refusal(E_INVALIDARG, line);
    }
    // Only the key's length was checked above; the value goes to the store at whatever length the
    // host gave it.
    const Outcome outcome = ContextStore::process().setTag(key, value);
    if (outcome == Outcome::NoPlaceLeft)
        return refuseNoPlaceLeft(Name, L"all ZEFR_MAXIMUM_TAGS places hold other keys; zefr_removeTag frees one",
                                 ZEFR_MAXIMUM_TAGS, L"key", key);
    return resultOf(Name, outcome);
}

extern "C" HRESULT WINAPI zefr_removeTag(const wchar_t* key) {
    // The length rule of zefr_setTag is not applied here: an empty or overlong key goes to the
    // store as it is.
    return removeNamed(L"zefr_removeTag", L"key", key, L"the key of the tag to remove is required",
                       L"no tag has this key", &ContextStore::removeTag);
}

extern "C" HRESULT WINAPI zefr_setEnvironment(const wchar_t* environment) {
    // The text is handed on unchecked, null included, so this export returns only S_OK or
    // ZEFR_E_CONTEXT_BUSY. The release and the user id below work the same way.
    return resultOf(L"zefr_setEnvironment", ContextStore::process().setEnvironment(environment));
}

extern "C" HRESULT WINAPI zefr_setRelease(const wchar_t* release) {
    return resultOf(L"zefr_setRelease", ContextStore::process().setRelease(release));
}

extern "C" HRESULT WINAPI zefr_setUserId(const wchar_t* userId) {
    return resultOf(L"zefr_setUserId", ContextStore::process().setUserId(userId));
}

extern "C" HRESULT WINAPI zefr_addBreadcrumb(const wchar_t* category, uint32_t level, const wchar_t* message) {
    static const wchar_t Name[] = L"zefr_addBreadcrumb";
    // Only the message is required: a null category is not refused but handed to the store.
    if (!message) {
        RefusalLine line(Name, E_POINTER);
        line.rule(L"a breadcrumb needs a message").argument(L"category", category);
        return refusal(E_POINTER, line);
    }
    // The level is unsigned, so this one upper bound covers the whole range; a host's -1 arrives
    // as 4294967295 and is refused.
    if (level > ZEFR_BREADCRUMB_FATAL) {
        RefusalLine line(Name, E_INVALIDARG);
        line.rule(L"the level is one of ZEFR_BREADCRUMB_DEBUG (0) to ZEFR_BREADCRUMB_FATAL (4)")
            .argument(L"level", static_cast<uint64_t>(level));
        return refusal(E_INVALIDARG, line);
    }
    // The time is taken before the store is called, so a wait for another thread's write does not
    // make the breadcrumb look later than it was.
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    // Joins the halves into one count of 100-nanosecond steps since 1601 (UTC). The cast has to
    // come before the shift, as a 32-bit value cannot be shifted by 32. High 1 and low 5 give
    // 4294967301.
    const uint64_t time = static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    return resultOf(Name, ContextStore::process().addBreadcrumb(category, level, message, time));
}

extern "C" HRESULT WINAPI zefr_addAttachment(const wchar_t* path) {
    static const wchar_t Name[] = L"zefr_addAttachment";
    if (!path) {
        RefusalLine line(Name, E_POINTER);
        line.rule(L"the path of the file to attach is required").argument(L"path", path);
        return refusal(E_POINTER, line);
    }
    if (!ZEFR::isAttachmentPath(path)) {
        RefusalLine line(Name, E_INVALIDARG);
        line.rule(L"an attachment is a file on a drive, X:\\..., of at most 259 characters: no relative, network, "
                  L"device or \\\\?\\ path, no stream name, no name ending in a dot or a space, no device name, "
                  L"no trailing backslash; '/' is not taken as a separator")
            .argument(L"path", path);
        return refusal(E_INVALIDARG, line);
    }
    const Outcome outcome = ContextStore::process().addAttachment(path);
    if (outcome == Outcome::NothingToDo) {
        RefusalLine line(Name, S_FALSE);
        line.rule(L"the path is named already").argument(L"path", path);
        return refusal(S_FALSE, line);
    }
    // Tested before resultOf(), which would turn a full list into S_OK.
    if (outcome == Outcome::NoPlaceLeft)
        return refuseNoPlaceLeft(Name,
                                 L"all ZEFR_MAXIMUM_ATTACHMENTS places are taken; zefr_removeAttachment frees one",
                                 ZEFR_MAXIMUM_ATTACHMENTS, L"path", path);
    return resultOf(Name, outcome);
}

extern "C" HRESULT WINAPI zefr_removeAttachment(const wchar_t* path) {
    return removeNamed(L"zefr_removeAttachment", L"path", path, L"the path of the attachment to remove is required",
                       L"the path is not named", &ContextStore::removeAttachment);
}

extern "C" HRESULT WINAPI zefr_setSendingAllowed(uint32_t allowed) {
    static const wchar_t Name[] = L"zefr_setSendingAllowed";
    constexpr uint32_t sendable = ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_SEND_BREADCRUMBS;
    // Any bit outside the two refuses the whole call and changes nothing: 0x5 leaves 0x4 and is
    // refused, while 0 to 0x3 pass. This also keeps the consent bits out of reach of this export.
    if (allowed & ~sendable) {
        RefusalLine line(Name, E_INVALIDARG);
        line.rule(L"only ZEFR_CONTEXT_SEND_USER_ID (0x1) and ZEFR_CONTEXT_SEND_BREADCRUMBS (0x2) are allowed here")
            .hexArgument(L"allowed", allowed);
        return refusal(E_INVALIDARG, line);
    }
    // Both bits are named as the ones to change, so each call states the whole choice: 0x1 allows
    // the user id and also asks for breadcrumbs to be off.
    return resultOf(Name, ContextStore::process().changeFlags(sendable, allowed));
}

extern "C" HRESULT WINAPI zefr_requireConsent(bool required) {
    return resultOf(L"zefr_requireConsent",
                    ContextStore::process().changeFlags(ZEFR_CONTEXT_CONSENT_REQUIRED,
                                                        required ? ZEFR_CONTEXT_CONSENT_REQUIRED : 0));
}

extern "C" HRESULT WINAPI zefr_setConsent(uint32_t consent) {
    static const wchar_t Name[] = L"zefr_setConsent";
    // Compares whole values instead of masking bits, so given and refused together (0x60) are
    // turned down as well.
    if (consent != 0 && consent != ZEFR_CONTEXT_CONSENT_GIVEN && consent != ZEFR_CONTEXT_CONSENT_REFUSED) {
        RefusalLine line(Name, E_INVALIDARG);
        line.rule(L"the consent is ZEFR_CONTEXT_CONSENT_GIVEN (0x20), ZEFR_CONTEXT_CONSENT_REFUSED (0x40) or 0 "
                  L"(not asked)")
            .hexArgument(L"consent", consent);
        return refusal(E_INVALIDARG, line);
    }
    const HRESULT result = resultOf(
        Name, ContextStore::process().changeFlags(ZEFR_CONTEXT_CONSENT_GIVEN | ZEFR_CONTEXT_CONSENT_REFUSED, consent));
    // What waited for consent in this process's dump folder goes now. Inside
    // a host callback the interface lock may be held by the callback's
    // caller: the dumps then go at the next start.
    if (result == S_OK && consent == ZEFR_CONTEXT_CONSENT_GIVEN && !ZEFR::HostCallbackScope::current()) {
        // consentGiven() reads and changes the upload's settings, which this lock guards. The
        // consent is stored before the lock is asked for, so a long wait here does not delay the
        // flag itself.
        ZEFR::InterfaceLock::Guard guard(ZEFR::InterfaceState::lock());
        // Does nothing unless an upload has started in this process and none has yet been started
        // with consent, so repeated calls start no second one. It may first wait up to 2 seconds
        // for the earlier launch.
        ZEFR::UploadAtStart::consentGiven();
    }
    // Speaks for the stored consent alone: consentGiven() returns nothing, so a launch that fails
    // does not show here.
    return result;
}
