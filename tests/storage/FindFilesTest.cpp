/*
 * Checks which entries a directory search returns for a pattern and its options, how the returned
 * paths are written, and when the search throws instead of returning an empty list. The listing
 * tests share a fixture that builds the same small directory for each of them, while the error and
 * long-path tests make their own. Most results are compared as whole lists, so an unwanted entry
 * fails a test just as a missing one does.
 */
#include "TestFiles.h"

#include "velmor/lumo/exception/NotImplemented.h"
#include "velmor/lumo/osdep/FindFiles.h"
#include "velmor/lumo/osdep/WinError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace velmor::lumo;
using namespace velmor::lumo::osdep;
using namespace storagetest;

namespace {

using Paths = std::vector<std::wstring>;

String S(const std::wstring& text) { return String(text.c_str()); }

std::wstring slashed(std::wstring text) {
    std::replace(text.begin(), text.end(), L'\\', L'/');
    return text;
}

// A dump directory with files a and b, a hidden file h and a subdirectory s.
class FindFilesListing : public ::testing::Test {
protected:
    // Leaves three visible entries, a, b and s, which is the count of 3 that later tests expect.
    void SetUp() override {
        writeFile(temp / L"a");
        writeFile(temp / L"b");
        writeFile(temp / L"h");
        setAttributes(temp / L"h", FILE_ATTRIBUTE_HIDDEN);
        makeDirectory(temp / L"s");
    }

    TemporaryDirectory temp;
    FindFiles finder;
};

TEST_F(FindFilesListing, VisibleEntriesOnlyWithoutOptions) {
    // Win32 matching lets "*.*" match names without a dot, so a, b and s are all found.
    EXPECT_EQ(sortedPaths(finder.find(S(temp / L"*.*"))), (Paths{temp / L"a", temp / L"b", temp / L"s"}));
}

TEST_F(FindFilesListing, HiddenEntriesWithIncludeHidden) {
    // The option adds h to the visible entries; the dot entries stay out.
    EXPECT_EQ(sortedPaths(finder.find(S(temp / L"*.*"), FindFiles::IncludeHidden)),
              (Paths{temp / L"a", temp / L"b", temp / L"h", temp / L"s"}));
}

TEST_F(FindFilesListing, DotEntriesOnlyWithIncludeDots) {
    EXPECT_EQ(sortedPaths(finder.find(S(temp / L"*"), FindFiles::IncludeDots)),
              (Paths{temp / L".", temp / L"..", temp / L"a", temp / L"b", temp / L"s"}));
}

TEST_F(FindFilesListing, DirectoriesOnlyGetATrailingBackslash) {
    // The dot entries are directories too, yet they are left out here.
    EXPECT_EQ(sortedPaths(finder.find(S(temp / L"*"), FindFiles::DirectoriesOnly)), (Paths{temp / L"s\\"}));
}

TEST_F(FindFilesListing, ForwardSlashesFindTheSameEntriesWithBackslashPaths) {
    // Only the pattern has forward slashes; the expected paths do not, so the directory part
    // cannot simply be copied from the pattern.
    EXPECT_EQ(sortedPaths(finder.find(S(slashed(temp / L"*.*")))), (Paths{temp / L"a", temp / L"b", temp / L"s"}));
}

TEST_F(FindFilesListing, PatternSelectsNames) {
    EXPECT_EQ(sortedPaths(finder.find(S(temp / L"b*"))), (Paths{temp / L"b"}));
    EXPECT_TRUE(finder.find(S(temp / L"*.none")).size() == 0);
}

TEST_F(FindFilesListing, OneObjectServesManySearches) {
    // Results that piled up in the object would give 6 and 9 in the later rounds.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(finder.find(S(temp / L"*.*")).size(), 3u);
}

TEST_F(FindFilesListing, RelativePatternGivesRelativePaths) {
    // Makes the temporary directory the current one, against which the patterns below are
    // resolved.
    CurrentDirectory inParent(temp.path());
    makeDirectory(temp / L"s\\inner");
    writeFile(temp / L"s\\x");
    EXPECT_EQ(sortedPaths(finder.find(String(L"s\\*"))), (Paths{L"s\\inner", L"s\\x"}));
    EXPECT_EQ(sortedPaths(finder.find(String(L"s/*"))), (Paths{L"s\\inner", L"s\\x"}));
    // Entries of the current directory come back as bare names, and inner and x do not appear
    // because the search does not descend.
    EXPECT_EQ(sortedPaths(finder.find(String(L"*.*"))), (Paths{L"a", L"b", L"s"}));
    // An existing directory without matches is no error, relative or not.
    EXPECT_EQ(finder.find(String(L"*.none")).size(), 0u);
    EXPECT_THROW(finder.find(String(L"missing\\*")), WinError);
}

TEST_F(FindFilesListing, LinkResolutionIsNotOffered) {
    EXPECT_THROW(finder.find(S(temp / L"*"), FindFiles::ResolveLinks), exception::NotImplemented);
    // The same object must still work after the call that threw.
    EXPECT_EQ(finder.find(S(temp / L"*")).size(), 3u);
}

TEST(FindFilesErrors, MissingDirectoryThrowsWinError) {
    TemporaryDirectory temp;
    FindFiles finder;
    try {
        finder.find(S(temp / L"missing\\*.*"));
        // Reached only if find returns normally, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const WinError& error) {
        EXPECT_TRUE(error.GetOSErrorCode() == ERROR_PATH_NOT_FOUND || error.GetOSErrorCode() == ERROR_FILE_NOT_FOUND)
            << error.GetOSErrorCode();
    }
}

TEST(FindFilesErrors, PatternInAFileThrowsWinError) {
    TemporaryDirectory temp;
    writeFile(temp / L"file");
    FindFiles finder;
    EXPECT_THROW(finder.find(S(temp / L"file\\*")), WinError);
}

TEST(FindFilesErrors, EmptyDirectoryGivesEmptyList) {
    TemporaryDirectory temp;
    FindFiles finder;
    EXPECT_EQ(finder.find(S(temp / L"*.*")).size(), 0u);
    // Even an empty directory holds "." and "..", so a count of 0 also shows that they are
    // filtered out.
    EXPECT_EQ(finder.find(S(temp / L"*")).size(), 0u);
}

// A directory path well beyond 260 characters, made through the
// extended-length form.
std::wstring makeDeepDirectory(const std::wstring& base, size_t minimumLength) {
    // Adds one level per round, since a parent must exist before its child. Each of the first ten
    // levels adds 38 characters: a base of 40 passes 300 after seven, at 306. The prefix is used
    // only for creating; the returned path is plain.
    std::wstring path = base;
    int level = 0;
    while (path.size() <= minimumLength) {
        path += L"\\level" + std::to_wstring(level++) + L"-" + std::wstring(30, L'x');
        makeDirectory(L"\\\\?\\" + path);
    }
    return path;
}

TEST(FindFilesLongPattern, SearchesBeyond260CharactersWithPlainPaths) {
    TemporaryDirectory temp;
    const std::wstring deep = makeDeepDirectory(temp.path(), 300);
    writeFile(L"\\\\?\\" + join(deep, L"one.dmp"));
    writeFile(L"\\\\?\\" + join(deep, L"two.dmp"));
    const std::wstring pattern = join(deep, L"*.dmp");
    ASSERT_GT(pattern.size(), 260u);

    FindFiles finder;
    EXPECT_EQ(sortedPaths(finder.find(S(pattern))), (Paths{join(deep, L"one.dmp"), join(deep, L"two.dmp")}));
    // The extended-length form does not translate forward slashes, so a long pattern needs them
    // converted before that form can be used.
    EXPECT_EQ(sortedPaths(finder.find(S(slashed(pattern)))), (Paths{join(deep, L"one.dmp"), join(deep, L"two.dmp")}));
    EXPECT_EQ(finder.find(S(join(deep, L"*.none"))).size(), 0u);
    // A missing directory must stay distinct from an empty result at this length too.
    EXPECT_THROW(finder.find(S(join(deep, L"missing\\*"))), WinError);
}

}  // namespace
