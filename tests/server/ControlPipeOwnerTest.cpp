// Which owners of a control pipe the control client sends a command to,
// over a table of made-up accounts: its own user, the owner its token gives
// new objects, LocalSystem and the Administrators group; never another
// user, another group, or a service account that no crash server runs as.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "client/ServerIdentity.h"
#include "tests/support/Text.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using velmor::lumo::osdep::UniqueLocalMemory;

namespace {

// A SID from its text form, or null for an empty text.
struct Sid {
    explicit Sid(const wchar_t* text) {
        PSID converted = nullptr;
        if (text[0] != L'\0') {
            EXPECT_TRUE(ConvertStringSidToSidW(text, &converted)) << zefr_test::narrowText(text);
        }
        memory.reset(converted);
    }
    PSID get() const { return static_cast<PSID>(memory.get()); }
    UniqueLocalMemory memory;
};

TEST(ControlPipeOwner, OnlyTheUsersOwnAccountsAndAdministratorsHearCommands) {
    const wchar_t* const Alice = L"S-1-5-21-1111111111-2222222222-3333333333-1001";
    const wchar_t* const Mallory = L"S-1-5-21-1111111111-2222222222-3333333333-1002";
    const wchar_t* const DomainUsers = L"S-1-5-21-1111111111-2222222222-3333333333-513";
    struct Case {
        const wchar_t* owner;  // empty: the pipe has no owner
        const wchar_t* ownDefaultOwner;
        bool trusted;
    };
    // clang-format off
    const Case cases[] = {
        {Alice,          L"",          true},   // this user
        {DomainUsers,    DomainUsers,  true},   // what the token gives new objects
        {L"S-1-5-18",    L"",          true},   // LocalSystem: the service
        {L"S-1-5-32-544", L"",         true},   // Administrators: an elevated server
        {L"",            L"",          true},   // no owner kept; the serving process is checked next
        {Mallory,        L"",          false},  // another user that took the name first
        {DomainUsers,    L"",          false},  // a group the token does not give
        {L"S-1-5-19",    L"",          false},  // LocalService
        {L"S-1-5-20",    L"",          false},  // NetworkService
        {L"S-1-1-0",     L"",          false},  // Everyone
        {L"S-1-5-32-545", L"",         false},  // Users
    };
    // clang-format on
    const Sid alice(Alice);
    for (const Case& c : cases) {
        SCOPED_TRACE(zefr_test::narrowText(std::wstring(c.owner) + L" with default owner " + c.ownDefaultOwner));
        const Sid owner(c.owner), defaultOwner(c.ownDefaultOwner);
        EXPECT_EQ(ZEFR::isTrustedServerOwner(owner.get(), {alice.get(), defaultOwner.get()},
                                             ZEFR::ServiceAccounts::LocalSystemOnly),
                  c.trusted);
    }
    // Bytes that are no SID are no owner to trust.
    unsigned char invalid[SECURITY_MAX_SID_SIZE] = {9, 9, 9};
    EXPECT_FALSE(ZEFR::isTrustedServerOwner(invalid, {alice.get(), nullptr}, ZEFR::ServiceAccounts::LocalSystemOnly));
}

}  // namespace
