// Each other user's folder below a dump root: its security as the server
// builds it (checked on the descriptor, since Wine keeps none on files), who
// may stand as the owner of one that exists, and its making and opening
// below a root.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "placement/CheckedDirectory.h"
#include "placement/UserFolder.h"
#include "tests/support/TemporaryDirectory.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace ZEFR::placement;
using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;
using zefr_test::TemporaryDirectory;

namespace {

const wchar_t UserText[] = L"S-1-5-21-1-2-3-1001";
const wchar_t OtherText[] = L"S-1-5-21-1-2-3-1002";

struct Sid {
    explicit Sid(const wchar_t* text) {
        PSID raw = nullptr;
        if (ConvertStringSidToSidW(text, &raw)) memory.reset(raw);
    }
    PSID get() const { return static_cast<PSID>(memory.get()); }
    UniqueLocalMemory memory;
};

std::wstring sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return std::wstring();
    UniqueLocalMemory owner(text);
    return text;
}

// This process's token without the administrators' group (deny-only), for
// an ordinary user that is neither the folder's user nor an administrator.
UniqueHandle ordinaryUsersToken() {
    UniqueHandle primary, restricted, identification;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, primary.put()))
        return identification;
    Sid administrators(L"BA");
    SID_AND_ATTRIBUTES disabled = {administrators.get(), 0};
    if (!CreateRestrictedToken(primary.get(), 0, 1, &disabled, 0, nullptr, 0, nullptr, restricted.put()))
        return identification;
    DuplicateToken(restricted.get(), SecurityIdentification, identification.put());
    return identification;
}

}  // namespace

// Owner the user; exactly three entries, each full access handed down to
// everything below: the user, the system, the administrators; and nothing
// inherited from the root.
TEST(UserFolder, ItsSecurityAsBuilt) {
    const std::vector<uint8_t> descriptor = userFolderDescriptor(UserText);
    ASSERT_FALSE(descriptor.empty());
    auto* raw = reinterpret_cast<PSECURITY_DESCRIPTOR>(const_cast<uint8_t*>(descriptor.data()));
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(raw, &owner, &defaulted));
    EXPECT_EQ(sidText(owner), UserText);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(raw, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the root's entries would be inherited";
    BOOL present = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(raw, &present, &acl, &defaulted));
    ASSERT_TRUE(present && acl != nullptr);
    ASSERT_EQ(acl->AceCount, 3u);
    std::vector<std::wstring> granted;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void**>(&ace)));
        SCOPED_TRACE(i);
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
        granted.push_back(sidText(&ace->SidStart));
    }
    EXPECT_EQ(granted, (std::vector<std::wstring>{UserText, L"S-1-5-18", L"S-1-5-32-544"}));

    // Without the owner (a server that cannot set another one) the entries
    // are the same.
    const std::vector<uint8_t> ownerless = userFolderDescriptor(UserText, false);
    ASSERT_FALSE(ownerless.empty());
    owner = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(const_cast<uint8_t*>(ownerless.data()), &owner, &defaulted));
    EXPECT_EQ(owner, nullptr);
    EXPECT_TRUE(userFolderDescriptor(L"not a SID").empty());
    EXPECT_TRUE(userFolderDescriptor(L"").empty());
}

// Another ordinary user may not add to the folder; its own user may.
TEST(UserFolder, AnotherUserMayNotAddToIt) {
    UniqueHandle ordinary = ordinaryUsersToken();
    if (!ordinary) GTEST_SKIP() << "no restricted token here: error " << GetLastError();
    // This process's user as the folder's user, and as an ordinary other
    // user of a folder made for someone else.
    HANDLE rawToken = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken));
    UniqueHandle token(rawToken);
    unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size));
    const std::wstring self = sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    struct Case {
        std::wstring folderUser;
        DWORD expected;
    };
    const Case cases[] = {{self, 0}, {UserText, ERROR_ACCESS_DENIED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folderUser.begin(), c.folderUser.end()));
        // An access check wants a group as well, which a new folder takes
        // from its creator's token.
        std::wstring sddl = userFolderSddl(c.folderUser);
        sddl.insert(sddl.find(L"D:"), L"G:SY");
        PSECURITY_DESCRIPTOR raw = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr));
        UniqueLocalMemory descriptor(raw);
        for (ACCESS_MASK desired :
             {static_cast<ACCESS_MASK>(FILE_ADD_FILE), static_cast<ACCESS_MASK>(FILE_LIST_DIRECTORY)})
            EXPECT_EQ(checkDescriptorAccess(ordinary.get(), raw, desired), c.expected) << desired;
    }
}

TEST(UserFolder, WhoMayOwnOneThatExists) {
    Sid user(UserText), other(OtherText), server(L"S-1-5-21-1-2-3-500"), system(L"SY"), administrators(L"BA"),
        everyone(L"WD");
    struct Case {
        PSID owner;
        bool acceptable;
    };
    const Case cases[] = {
        {user.get(), true},   {system.get(), true}, {administrators.get(), true},
        {server.get(), true}, {other.get(), false}, {everyone.get(), false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner ? sidText(c.owner) : std::wstring(L"none"));
        EXPECT_EQ(isAcceptableUserFolderOwner(c.owner, user.get(), server.get()), c.acceptable);
    }
}

// Made below the root once, opened from then on; never over a file, never
// for a text that is no SID.
TEST(UserFolder, IsMadeOnceBelowItsRoot) {
    TemporaryDirectory temporary(L"zefr-user-folder");
    CheckedDirectory root;
    ASSERT_EQ(root.open(temporary.path(), DirectoryRules{}), 0u);
    CheckedDirectory folder;
    ASSERT_EQ(openUserFolder(root, UserText, folder), 0u);
    EXPECT_EQ(folder.createdParts(), 1u);
    EXPECT_EQ(folder.path(), temporary / UserText);
    EXPECT_TRUE(zefr_test::countEntries(temporary.path()) == 1);
    CheckedDirectory again;
    ASSERT_EQ(openUserFolder(root, UserText, again), 0u) << "made by this process's user: the server's own";
    EXPECT_EQ(again.createdParts(), 0u);

    zefr_test::writeFileBytes(temporary / OtherText, {1});
    EXPECT_EQ(openUserFolder(root, OtherText, folder), static_cast<DWORD>(ERROR_DIRECTORY));
    for (const wchar_t* text : {L"", L"..", L"S-1-5-21-1\\..\\x", L"app"}) {
        SCOPED_TRACE(std::string(text, text + wcslen(text)));
        EXPECT_EQ(openUserFolder(root, text, folder), static_cast<DWORD>(ERROR_INVALID_SID));
    }
    EXPECT_EQ(zefr_test::countEntries(temporary.path()), 2);
}
