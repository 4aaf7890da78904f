// The checked directory: opened a name at a time, refusing links where asked,
// creating what is missing only where the user may, and everything inside it
// done relative to the handle, so that a link swapped into the path after the
// check redirects nothing.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "HostLinks.h"
#include "placement/CheckedDirectory.h"
#include "placement/NtFiles.h"
#include "tests/support/TemporaryDirectory.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using placement_test::hostPath;
using placement_test::isDirectory;
using placement_test::runOnHost;
using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;
using ZEFR::placement::CheckedDirectory;
using ZEFR::placement::DirectoryRules;
using zefr_test::fileExists;
using zefr_test::TemporaryDirectory;

namespace {

// This process's user as an identification token, as the server holds a
// client's.
UniqueHandle ownIdentificationToken() {
    UniqueHandle primary, identification;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, primary.put()))
        DuplicateToken(primary.get(), SecurityIdentification, identification.put());
    return identification;
}

DWORD createIn(const CheckedDirectory& directory, const std::wstring& name, UniqueHandle& file) {
    return directory.createFile(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, FILE_ATTRIBUTE_NORMAL, 0, file);
}

TEST(CheckedDirectory, FilesAreCreatedInsideAndNeverOverAnExistingOne) {
    TemporaryDirectory root(L"zefr-checked");
    CheckedDirectory directory;
    ASSERT_EQ(directory.open(root.path(), DirectoryRules{}), 0u);
    UniqueHandle file;
    ASSERT_EQ(createIn(directory, L"one.tmp", file), 0u);
    EXPECT_TRUE(fileExists(root / L"one.tmp"));
    UniqueHandle again;
    EXPECT_EQ(createIn(directory, L"one.tmp", again), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_FALSE(again);
    // A single plain name only: nothing that leaves the directory.
    for (const wchar_t* name : {L"..\\out.tmp", L"sub\\x.tmp", L"..", L"NUL", L"a:stream", L""}) {
        SCOPED_TRACE(testing::Message() << "name " << static_cast<int>(wcslen(name)));
        EXPECT_EQ(createIn(directory, name, again), static_cast<DWORD>(ERROR_INVALID_NAME));
    }
    EXPECT_EQ(directory.pathOf(L"one.tmp"), root / L"one.tmp");
}

TEST(CheckedDirectory, MissingPartsAreCreatedOnlyWhenAskedAndATrialRemovesThem) {
    TemporaryDirectory root(L"zefr-checked");
    const std::wstring deep = root / L"a\\b\\c";
    CheckedDirectory directory;
    EXPECT_EQ(directory.open(deep, DirectoryRules{}), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(isDirectory(root / L"a"));

    DirectoryRules create;
    create.createMissing = true;
    ASSERT_EQ(directory.open(deep, create), 0u);
    EXPECT_TRUE(isDirectory(deep));
    EXPECT_EQ(directory.createdParts(), 3u);
    directory.removeCreatedParts();
    EXPECT_FALSE(isDirectory(root / L"a"));
    EXPECT_TRUE(isDirectory(root.path()));

    // A part that something else filled meanwhile stays.
    ASSERT_EQ(directory.open(deep, create), 0u);
    UniqueHandle file;
    ASSERT_EQ(createIn(directory, L"kept.dmp", file), 0u);
    file.reset();
    directory.removeCreatedParts();
    EXPECT_TRUE(fileExists(deep + L"\\kept.dmp"));
}

TEST(CheckedDirectory, APartThatIsAFileIsRefused) {
    TemporaryDirectory root(L"zefr-checked");
    zefr_test::writeFileBytes(root / L"plain", {1});
    DirectoryRules create;
    create.createMissing = true;
    CheckedDirectory directory;
    EXPECT_EQ(directory.open(root / L"plain\\below", create), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_EQ(directory.open(root / L"plain", create), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST(CheckedDirectory, RenamesLandInTheDirectoryAndNeverReplace) {
    TemporaryDirectory root(L"zefr-checked");
    CheckedDirectory directory;
    ASSERT_EQ(directory.open(root.path(), DirectoryRules{}), 0u);
    UniqueHandle first, second;
    ASSERT_EQ(createIn(directory, L"first.tmp", first), 0u);
    ASSERT_EQ(createIn(directory, L"second.tmp", second), 0u);
    const std::wstring name = L"final.dmp";
    EXPECT_EQ(ZEFR::placement::renameFileInto(first.get(), directory.handle(), name.c_str(), name.size()), 0u);
    EXPECT_TRUE(fileExists(root / L"final.dmp"));
    EXPECT_FALSE(fileExists(root / L"first.tmp"));
    EXPECT_NE(ZEFR::placement::renameFileInto(second.get(), directory.handle(), name.c_str(), name.size()), 0u);
    EXPECT_TRUE(fileExists(root / L"second.tmp"));
}

TEST(CheckedDirectory, OpenFileRefusesDirectoriesAndSecondNames) {
    TemporaryDirectory root(L"zefr-checked");
    zefr_test::writeFileBytes(root / L"dump.dmp", {1, 2, 3});
    ASSERT_TRUE(CreateDirectoryW((root / L"folder").c_str(), nullptr));
    CheckedDirectory directory;
    ASSERT_EQ(directory.open(root.path(), DirectoryRules{}), 0u);
    UniqueHandle file;
    EXPECT_EQ(directory.openFile(L"dump.dmp", GENERIC_READ, FILE_SHARE_READ, file), 0u);
    EXPECT_TRUE(file);
    EXPECT_NE(directory.openFile(L"folder", GENERIC_READ, FILE_SHARE_READ, file), 0u);
    EXPECT_NE(directory.openFile(L"missing.dmp", GENERIC_READ, FILE_SHARE_READ, file), 0u);
    if (CreateHardLinkW((root / L"second-name.dmp").c_str(), (root / L"dump.dmp").c_str(), nullptr)) {
        EXPECT_EQ(directory.openFile(L"second-name.dmp", GENERIC_READ, FILE_SHARE_READ, file),
                  static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
        EXPECT_EQ(directory.openFile(L"dump.dmp", GENERIC_READ, FILE_SHARE_READ, file),
                  static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    }
    file.reset();
    EXPECT_EQ(directory.deleteFile(L"second-name.dmp"), 0u);
    EXPECT_EQ(directory.deleteFile(L"never-there.dmp"), 0u);
}

// The user's rights, by the descriptor of what is acted on: one that grants
// only a made-up user refuses this one. (Wine keeps no descriptor on files,
// so the refusal is shown on a descriptor in hand.)
TEST(CheckedDirectory, TheUsersOwnRightsDecide) {
    UniqueHandle token = ownIdentificationToken();
    ASSERT_TRUE(token);
    struct Case {
        const wchar_t* sddl;
        ACCESS_MASK desired;
        DWORD expected;
    };
    const Case cases[] = {
        {L"O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", FILE_ADD_FILE,
         ERROR_ACCESS_DENIED},
        {L"O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", FILE_ADD_SUBDIRECTORY,
         ERROR_ACCESS_DENIED},
        {L"O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;WD)", FILE_ADD_FILE, 0},
        // Reading is not adding.
        {L"O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-1001D:P(A;OICI;FR;;;WD)", FILE_ADD_FILE, ERROR_ACCESS_DENIED},
        {L"O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-1001D:P(A;OICI;FR;;;WD)", FILE_LIST_DIRECTORY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "desired 0x" << std::hex << c.desired << " case " << (&c - cases));
        PSECURITY_DESCRIPTOR raw = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &raw, nullptr));
        UniqueLocalMemory descriptor(raw);
        EXPECT_EQ(ZEFR::placement::checkDescriptorAccess(token.get(), raw, c.desired), c.expected);
    }

    // On a real directory the user's own token passes.
    TemporaryDirectory root(L"zefr-checked");
    DirectoryRules asUser;
    asUser.userToken = token.get();
    asUser.createMissing = true;
    CheckedDirectory directory;
    EXPECT_EQ(directory.open(root.path(), asUser), 0u);
    EXPECT_EQ(directory.open(root / L"open\\below", asUser), 0u);
}

// Links made on the host side (make-link-fixture.sh).
class PlacementLinks : public ::testing::Test {
protected:
    void SetUp() override {
        root = placement_test::linkFixtureRoot();
        if (root.empty()) GTEST_SKIP() << "ZEFR_PLACEMENT_LINKS names no link fixture";
        ASSERT_TRUE(isDirectory(root + L"\\link"));
    }

    std::wstring root;
};

TEST_F(PlacementLinks, ALinkOnTheWayIsRefusedWhereAskedAndFollowedOtherwise) {
    DirectoryRules strict;
    strict.refuseLinks = true;
    strict.createMissing = true;
    CheckedDirectory directory;
    EXPECT_EQ(directory.open(root + L"\\link", strict), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    EXPECT_EQ(directory.open(root + L"\\link\\below", strict), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    EXPECT_FALSE(isDirectory(root + L"\\elsewhere\\below"));
    EXPECT_EQ(directory.open(root + L"\\real", strict), 0u);
    UniqueHandle file;
    EXPECT_EQ(directory.openFile(L"file-link.txt", GENERIC_READ, FILE_SHARE_READ, file),
              static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));

    DirectoryRules lenient;
    EXPECT_EQ(directory.open(root + L"\\link", lenient), 0u);
}

// A directory swapped for a link after it was checked: what is created later
// still lands in the directory that was checked, never behind the link.
TEST_F(PlacementLinks, ADirectorySwappedForALinkAfterTheCheckRedirectsNothing) {
    const std::wstring checked =
        root + L"\\swapped-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    const std::wstring movedAway = checked + L"-away";
    ASSERT_TRUE(CreateDirectoryW(checked.c_str(), nullptr));
    DirectoryRules strict;
    strict.refuseLinks = true;
    CheckedDirectory directory;
    ASSERT_EQ(directory.open(checked, strict), 0u);

    ASSERT_TRUE(runOnHost(L"mv '" + hostPath(checked) + L"' '" + hostPath(movedAway) + L"' && ln -s elsewhere '" +
                              hostPath(checked) + L"'",
                          checked + L"-done"));
    UniqueHandle file;
    EXPECT_EQ(createIn(directory, L"late.tmp", file), 0u);
    EXPECT_TRUE(fileExists(movedAway + L"\\late.tmp"));
    EXPECT_FALSE(fileExists(root + L"\\elsewhere\\late.tmp"));
    // Opened again, the path now goes through the link and is refused.
    CheckedDirectory reopened;
    EXPECT_EQ(reopened.open(checked, strict), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
}

}  // namespace
