// Directory links, made on the host side by make-link-fixture.sh before these
// tests run. Wine shows such a link as a directory with the reparse-point
// attribute and no reparse tag, and its RemoveDirectoryW acts on the link's
// target (it removes an empty target and leaves the link). The library
// therefore refuses to remove an untagged reparse point: under Wine the link
// stays and the call throws AccessDenied; on Windows the link itself goes.
// Either way nothing behind a link may change.

#include "TestFiles.h"

#include "storage/pruneDumpDirectory.h"
#include "velmor/lumo/exception/AccessDenied.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "velmor/lumo/osdep/path.h"

#include <gtest/gtest.h>

#include <string>

using namespace storagetest;
using namespace velmor::lumo;
using namespace velmor::lumo::osdep;

namespace {

String S(const std::wstring& text) { return String(text.c_str()); }

// The fixture directory as a Windows path (Wine maps Z: to the host's root).
std::wstring fixtureDirectory() {
    wchar_t buffer[4096];
    DWORD length = GetEnvironmentVariableW(L"ZEFR_LINK_FIXTURE", buffer, 4096);
    if (length == 0 || length >= 4096) return std::wstring();
    std::wstring path(buffer, length);
    if (path[0] != L'/') return path;
    for (wchar_t& ch : path) {
        if (ch == L'/') ch = L'\\';
    }
    return L"Z:" + path;
}

class HostLinks : public ::testing::Test {
protected:
    void SetUp() override {
        root = fixtureDirectory();
        if (root.empty()) GTEST_SKIP() << "ZEFR_LINK_FIXTURE names no link fixture (made by make-link-fixture.sh)";
        ASSERT_TRUE(isDirectory(S(root))) << std::string(root.begin(), root.end());
    }

    std::wstring operator/(const std::wstring& name) const { return join(root, name); }

    std::wstring root;
};

bool isReparseDirectory(const std::wstring& path) {
    DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(HostLinks, LinkShowsAsReparseDirectoryButNoSymbolicLink_Wine) {
    const std::wstring link = *this / L"direct-link";
    ASSERT_TRUE(isReparseDirectory(link));
    EXPECT_TRUE(isDirectory(S(link)));
    // No reparse tag under Wine, so it is no symbolic link by its tag.
    WIN32_FIND_DATAW data;
    UniqueFindHandle search(FindFirstFileW(link.c_str(), &data));
    ASSERT_TRUE(search);
    EXPECT_EQ(isSymbolicLink(S(link)), data.dwReserved0 == IO_REPARSE_TAG_SYMLINK);
}

TEST_F(HostLinks, RemoveTreeLeavesLinkTargetsUntouched) {
    const std::wstring tree = *this / L"tree";
    ASSERT_TRUE(isReparseDirectory(join(tree, L"link-to-full")));
    ASSERT_TRUE(isReparseDirectory(join(tree, L"link-to-empty")));

    bool refused = false;
    try {
        removeTree(S(tree));
    } catch (const exception::AccessDenied&) {
        refused = true;
    }
    EXPECT_TRUE(exists(*this / L"full\\keep.dmp"));
    EXPECT_TRUE(isDirectory(S(*this / L"empty")));
    if (refused) {
        // Wine: an untagged link stays where it was.
        EXPECT_TRUE(isReparseDirectory(join(tree, L"link-to-full")) ||
                    isReparseDirectory(join(tree, L"link-to-empty")));
    } else {
        EXPECT_FALSE(exists(tree));
    }
}

TEST_F(HostLinks, RemoveTreeOfALinkRemovesAtMostTheLink) {
    const std::wstring link = *this / L"direct-link";
    ASSERT_TRUE(isReparseDirectory(link));
    bool refused = false;
    try {
        removeTree(S(link));
    } catch (const exception::AccessDenied& error) {
        refused = true;
        const std::string expected = "Access denied: " + std::string(link.begin(), link.end());
        EXPECT_EQ(std::string(error.what()), expected);
    }
    EXPECT_TRUE(exists(*this / L"direct-target\\keep.dmp"));
    EXPECT_EQ(isReparseDirectory(link), refused);
}

TEST_F(HostLinks, PruningLeavesTheFilesBehindALinkUntouched) {
    const std::wstring dumps = *this / L"dumps";
    const std::wstring link = join(dumps, L"00000000-0000-0000-0000-000000000001");
    ASSERT_TRUE(isReparseDirectory(link));
    bool refused = false;
    try {
        // The link is the oldest entry: the ...0a directory goes first, then
        // the link.
        ZEFR::pruneDumpDirectory(dumps.c_str(), 1);
    } catch (const exception::AccessDenied&) {
        refused = true;
    }
    EXPECT_TRUE(exists(*this / L"prune-target\\keep.dmp"));
    EXPECT_FALSE(exists(join(dumps, L"00000000-0000-0000-0000-00000000000a")));
    EXPECT_TRUE(exists(join(dumps, L"00000000-0000-0000-0000-00000000000b")));
    EXPECT_EQ(isReparseDirectory(link), refused);
}

}  // namespace
