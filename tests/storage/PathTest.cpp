/*
 * Checks the path functions of velmor::lumo::osdep in two ways: pure text operations run against a
 * table of inputs and expected results, and operations that touch the disk run against real
 * entries in a fresh temporary directory. The disk tests set up their entries with storagetest
 * helpers that call the system directly, not with the functions under test. S and toStd carry text
 * between std::wstring and the library's String. Where a test changes the current directory, it
 * declares the TemporaryDirectory first: destruction runs in reverse, so the old current directory
 * is back before the folder has to go.
 */
#include "TestFiles.h"

#include "velmor/lumo/exception/AccessDenied.h"
#include "velmor/lumo/exception/InvalidArgument.h"
#include "velmor/lumo/exception/NonexistentException.h"
#include "velmor/lumo/osdep/WinError.h"
#include "velmor/lumo/osdep/path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace velmor::lumo;
using namespace velmor::lumo::osdep;
using namespace storagetest;

namespace {

// The text passes through c_str(), so it would end at the first embedded null character. The paths
// built here hold none.
String S(const std::wstring& text) { return String(text.c_str()); }

// ---------------------------------------------------------------------------
// Text-only operations

enum class Op { IsAbsolute, Join, DirectoryPart, LongPath, NormalizeDots };

// One row of the table. The result is given as text for every operation, so a single comparison
// serves them all; the pointers refer to string literals and need no owner.
struct TextCase {
    Op op;
    const wchar_t* input;
    const wchar_t* second;    // joinPath's path
    const wchar_t* expected;  // L"true"/L"false" for isAbsolutePath
};

// An empty expected text is a real expectation, not a gap. For normalizeDots and longPathForm it
// stands for a refused path: C:\..\x would climb above the drive's root and gives nothing, while
// C:\a\b\..\..\c climbs exactly to the root and gives C:\c. For directoryPart it means that the
// input, such as *.*, has no directory in front.
const TextCase kTextCases[] = {
    {Op::IsAbsolute, L"C:\\x", nullptr, L"true"},
    {Op::IsAbsolute, L"ab:\\x", nullptr, L"true"},
    {Op::IsAbsolute, L"C:x", nullptr, L"false"},
    {Op::IsAbsolute, L"\\x", nullptr, L"false"},
    {Op::IsAbsolute, L"x", nullptr, L"false"},
    {Op::IsAbsolute, L"", nullptr, L"false"},
    {Op::IsAbsolute, L"\\\\server\\share", nullptr, L"true"},
    {Op::IsAbsolute, L"\\\\?\\C:\\x", nullptr, L"true"},
    {Op::IsAbsolute, L"abc:\\x", nullptr, L"false"},
    {Op::IsAbsolute, L"1:\\x", nullptr, L"false"},
    {Op::IsAbsolute, L"C:/x", nullptr, L"false"},
    {Op::IsAbsolute, L"C:", nullptr, L"false"},

    {Op::Join, L"C:\\a", L"b", L"C:\\a\\b"},
    {Op::Join, L"C:\\a\\", L"b", L"C:\\a\\b"},
    {Op::Join, L"C:\\a", L"D:\\b", L"D:\\b"},
    {Op::Join, L"", L"b", L"b"},
    {Op::Join, L"C:\\a", L"\\\\srv\\sh", L"\\\\srv\\sh"},
    {Op::Join, L"a", L"b\\c", L"a\\b\\c"},

    {Op::DirectoryPart, L"C:\\dumps\\*.*", nullptr, L"C:\\dumps"},
    {Op::DirectoryPart, L"C:\\dumps\\", nullptr, L"C:\\dumps"},
    {Op::DirectoryPart, L"\\\\server\\share\\x", nullptr, L"\\\\server\\share"},
    {Op::DirectoryPart, L"*.*", nullptr, L""},
    {Op::DirectoryPart, L"C:\\dumps", nullptr, L"C:\\"},
    {Op::DirectoryPart, L"C:\\", nullptr, L"C:\\"},
    {Op::DirectoryPart, L"C:\\a\\\\\\b", nullptr, L"C:\\a"},
    {Op::DirectoryPart, L"sub\\*", nullptr, L"sub"},
    {Op::DirectoryPart, L"C:", nullptr, L"C:"},

    {Op::LongPath, L"C:\\a\\.\\b\\..\\c", nullptr, L"\\\\?\\C:\\a\\c"},
    {Op::LongPath, L"\\\\srv\\sh\\x", nullptr, L"\\\\?\\UNC\\srv\\sh\\x"},
    {Op::LongPath, L"\\\\?\\C:\\x\\..\\y", nullptr, L"\\\\?\\C:\\x\\..\\y"},
    {Op::LongPath, L"C:/a/b", nullptr, L"\\\\?\\C:\\a\\b"},
    {Op::LongPath, L"C:\\..\\x", nullptr, L""},

    {Op::NormalizeDots, L"C:\\..\\x", nullptr, L""},
    {Op::NormalizeDots, L"C:\\a\\...\\b", nullptr, L""},
    {Op::NormalizeDots, L"C:\\a\\b\\...", nullptr, L""},
    {Op::NormalizeDots, L"C:\\a\\b", nullptr, L"C:\\a\\b"},
    {Op::NormalizeDots, L"a\\.\\b", nullptr, L""},
    {Op::NormalizeDots, L"C:\\a\\.\\b\\..\\c", nullptr, L"C:\\a\\c"},
    {Op::NormalizeDots, L"C:\\a\\b\\..\\", nullptr, L"C:\\a\\"},
    {Op::NormalizeDots, L"C:\\x\\..", nullptr, L"C:\\"},
    {Op::NormalizeDots, L"C:\\a.txt", nullptr, L"C:\\a.txt"},
    {Op::NormalizeDots, L"C:\\a\\b\\..\\..\\c", nullptr, L"C:\\c"},
    {Op::NormalizeDots, L"\\\\srv\\sh\\.\\x", nullptr, L"\\\\srv\\sh\\x"},
    {Op::NormalizeDots, L"\\\\..\\x", nullptr, L""},
};

// Runs the row's operation and turns its result into text. Only the Join branch may read c.second,
// because the other rows hold null there.
std::wstring evaluate(const TextCase& c) {
    switch (c.op) {
    case Op::IsAbsolute: return isAbsolutePath(c.input) ? L"true" : L"false";
    case Op::Join: return toStd(joinPath(String(c.input), String(c.second)));
    case Op::DirectoryPart: return toStd(directoryPart(String(c.input)));
    case Op::LongPath: return toStd(longPathForm(String(c.input)));
    case Op::NormalizeDots: return toStd(normalizeDots(String(c.input)));
    }
    // Reached only by an Op value without a case above. No row expects this text, so such a row
    // fails instead of passing unnoticed.
    return L"?";
}

// Gives the name of the function under test for the failure trace. A new Op needs a case here as
// well as in evaluate.
const char* opName(Op op) {
    switch (op) {
    case Op::IsAbsolute: return "isAbsolutePath";
    case Op::Join: return "joinPath";
    case Op::DirectoryPart: return "directoryPart";
    case Op::LongPath: return "longPathForm";
    case Op::NormalizeDots: return "normalizeDots";
    }
    return "?";
}

TEST(PathText, ExamplesTable) {
    for (const TextCase& c : kTextCases) {
        // Narrows character by character, which keeps the text readable because the inputs in the
        // table are plain ASCII.
        std::string input(c.input, c.input + wcslen(c.input));
        // All rows share one EXPECT_EQ, so the source position alone would not tell which row
        // failed. The trace adds the call, for example joinPath(C:\a).
        SCOPED_TRACE(std::string(opName(c.op)) + "(" + input + ")");
        EXPECT_EQ(evaluate(c), std::wstring(c.expected));
    }
}

// The cast fixes the argument's type, so the call does not depend on which overloads can take a
// bare nullptr.
TEST(PathText, IsAbsolutePathOfNullIsFalse) { EXPECT_FALSE(isAbsolutePath(static_cast<const wchar_t*>(nullptr))); }

TEST(PathText, WithBackslashesTurnsEverySlash) {
    // The input mixes both separators: the backslash that is already there must stay single, and
    // the slash at the end must turn as well.
    EXPECT_EQ(toStd(withBackslashes(String(L"C:/a/b\\c/"))), L"C:\\a\\b\\c\\");
}

TEST(PathText, EnsureTrailingBackslash) {
    String plain(L"C:\\a");
    ensureTrailingBackslash(plain);
    EXPECT_EQ(toStd(plain), L"C:\\a\\");
    // A second call on the same text must change nothing, so callers need not know whether the
    // backslash is already present.
    ensureTrailingBackslash(plain);
    EXPECT_EQ(toStd(plain), L"C:\\a\\");

    // A lone backslash names the root of the current drive. Appending one to an empty path would
    // therefore turn no path into a real one, so the call must throw and leave the text empty.
    String empty;
    EXPECT_THROW(ensureTrailingBackslash(empty), exception::InvalidArgument);
    EXPECT_TRUE(empty.isEmpty());
}

// ---------------------------------------------------------------------------
// Current directory and absolute paths

TEST(PathCurrentDirectory, AbsolutePathResolvesAgainstCurrentDirectory) {
    TemporaryDirectory temp;
    CurrentDirectory inTemp(temp.path());
    const std::wstring current = toStd(currentDirectory());
    // Letter case is ignored here because the system may report the folder in another case than
    // the temp path was given in. The checks below compare exactly, since they build on the
    // reported text itself.
    EXPECT_EQ(_wcsicmp(current.c_str(), temp.path().c_str()), 0) << std::string(current.begin(), current.end());
    EXPECT_EQ(toStd(absolutePath(String(L"."))), current);
    EXPECT_EQ(toStd(absolutePath(String(L"x\\y"))), current + L"\\x\\y");
    // A path that is already absolute must come back unchanged, whatever the current directory is.
    EXPECT_EQ(toStd(absolutePath(String(L"D:\\elsewhere"))), L"D:\\elsewhere");
}

TEST(PathCurrentDirectory, LongCurrentDirectoryIsReportedWhole) {
    TemporaryDirectory temp;
    // Every pass adds 41 characters, a separator and forty letters, until the path is longer than
    // 300 and so beyond the classic limit of 260.
    std::wstring deep = temp.path();
    while (deep.size() <= 300) deep += L"\\" + std::wstring(40, L'd');
    // Made through the extended-length form, which has no 260-character limit.
    std::wstring walk = temp.path();
    // Creates the missing levels one at a time, as CreateDirectoryW makes only the last part of a
    // path. Starting behind the temp folder's own separator, each turn cuts deep at the next
    // backslash and makes that prefix. The last level has no backslash after it and leaves through
    // the break; otherwise npos + 1 would wrap to 0 and the walk would start again at the drive.
    for (size_t pos = temp.path().size() + 1; pos <= deep.size(); pos = deep.find(L'\\', pos) + 1) {
        size_t end = deep.find(L'\\', pos);
        walk = deep.substr(0, end == std::wstring::npos ? deep.size() : end);
        makeDirectory(L"\\\\?\\" + walk);
        if (end == std::wstring::npos) break;
    }
    // Puts the previous current directory back before the temp folder goes.
    CurrentDirectory inTemp(temp.path());
    // Whether so long a current directory is accepted depends on the long-path settings of the
    // system and the program, so a refusal skips the test instead of failing it.
    if (!SetCurrentDirectoryW(deep.c_str()))
        GTEST_SKIP() << "the system refuses a current directory of " << deep.size() << " characters";
    String reported = currentDirectory();
    EXPECT_EQ(_wcsicmp(toStd(reported).c_str(), deep.c_str()), 0);
}

// ---------------------------------------------------------------------------
// Tests of existing paths

TEST(PathTests, IsDirectory) {
    TemporaryDirectory temp;
    makeDirectory(temp / L"sub");
    writeFile(temp / L"file");
    EXPECT_TRUE(isDirectory(temp.path().c_str()));
    EXPECT_TRUE(isDirectory(S(temp / L"sub")));
    EXPECT_FALSE(isDirectory(S(temp / L"file")));
    // A missing entry, a null pointer and an empty text are answered with false, not with an
    // exception, so callers can ask without checking first.
    EXPECT_FALSE(isDirectory(S(temp / L"missing")));
    EXPECT_FALSE(isDirectory(static_cast<const wchar_t*>(nullptr)));
    EXPECT_FALSE(isDirectory(String()));
}

TEST(PathTests, RelativePathIsNeverADirectory) {
    TemporaryDirectory temp;
    makeDirectory(temp / L"sub");
    CurrentDirectory inTemp(temp.path());
    // The premise: Windows itself finds the relative name. The false answers below therefore come
    // from the rule that relative paths are refused, not from a missing directory.
    ASSERT_NE(GetFileAttributesW(L"sub"), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(isDirectory(L"sub"));
    EXPECT_FALSE(isDirectory(L"."));
}

TEST(PathTests, PlainEntriesAreNoSymbolicLinks) {
    TemporaryDirectory temp;
    makeDirectory(temp / L"sub");
    writeFile(temp / L"file");
    EXPECT_FALSE(isSymbolicLink(S(temp / L"sub")));
    EXPECT_FALSE(isSymbolicLink(S(temp / L"file")));
    // A missing entry and a relative path also count as no link, and neither may throw.
    EXPECT_FALSE(isSymbolicLink(S(temp / L"missing")));
    EXPECT_FALSE(isSymbolicLink(L"relative"));
}

// ---------------------------------------------------------------------------
// deleteFile

TEST(PathDeleteFile, DeletesPlainAndHiddenFiles) {
    TemporaryDirectory temp;
    writeFile(temp / L"plain.dmp");
    writeFile(temp / L"hidden.dmp");
    setAttributes(temp / L"hidden.dmp", FILE_ATTRIBUTE_HIDDEN);
    deleteFile(S(temp / L"plain.dmp"));
    deleteFile(S(temp / L"hidden.dmp"));
    EXPECT_FALSE(exists(temp / L"plain.dmp"));
    EXPECT_FALSE(exists(temp / L"hidden.dmp"));
}

// Windows refuses to delete a read-only file. The second argument of deleteFile silences the
// exception but does not force the deletion, so the file must still be there after both calls.
TEST(PathDeleteFile, ReadOnlyFileStaysAndThrowsUnlessQuiet) {
    TemporaryDirectory temp;
    const std::wstring file = temp / L"locked.dmp";
    writeFile(file);
    setAttributes(file, FILE_ATTRIBUTE_READONLY);
    try {
        deleteFile(S(file));
        // Without this line a call that returns normally would skip the handler and the test would
        // pass without having checked anything.
        ADD_FAILURE() << "no exception";
    } catch (const WinError& error) {
        EXPECT_EQ(error.GetOSErrorCode(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    }
    EXPECT_TRUE(exists(file));
    EXPECT_NO_THROW(deleteFile(S(file), true));
    EXPECT_TRUE(exists(file));
}

// Guards against a deletion that clears the attributes first and leaves them cleared when it
// fails.
TEST(PathDeleteFile, HiddenReadOnlyFileStaysWithItsAttributes) {
    TemporaryDirectory temp;
    const std::wstring file = temp / L"hidden-locked.dmp";
    writeFile(file);
    setAttributes(file, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    EXPECT_THROW(deleteFile(S(file)), WinError);
    ASSERT_TRUE(exists(file));
    // The mask leaves out bits the file system may set by itself, such as the archive bit, so only
    // the two attributes set above are compared.
    EXPECT_EQ(attributesOf(file) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY),
              static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
}

TEST(PathDeleteFile, MissingFileThrowsFileNotFound) {
    TemporaryDirectory temp;
    try {
        deleteFile(S(temp / L"missing.dmp"));
        ADD_FAILURE() << "no exception";
    } catch (const WinError& error) {
        EXPECT_EQ(error.GetOSErrorCode(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    }
    // The quiet form also swallows the error for a file that does not exist.
    EXPECT_NO_THROW(deleteFile(S(temp / L"missing.dmp"), true));
}

TEST(PathDeleteFile, RelativePathThrowsInvalidArgumentAndDeletesNothing) {
    TemporaryDirectory temp;
    writeFile(temp / L"here.dmp");
    // With the temp folder current, here.dmp names a real file that Windows could delete. Its
    // survival, checked below through the absolute path, shows that the relative name was refused
    // before any deletion.
    CurrentDirectory inTemp(temp.path());
    EXPECT_THROW(deleteFile(L"here.dmp"), exception::InvalidArgument);
    EXPECT_NO_THROW(deleteFile(L"here.dmp", true));
    EXPECT_TRUE(exists(temp / L"here.dmp"));
}

// The directory is empty, so nothing but its being a directory stands in the way of the call.
TEST(PathDeleteFile, DirectoryIsNotDeletedAsFile) {
    TemporaryDirectory temp;
    makeDirectory(temp / L"sub");
    EXPECT_THROW(deleteFile(S(temp / L"sub")), WinError);
    EXPECT_TRUE(isDirectory(S(temp / L"sub")));
}

// Characters outside the ANSI code page (Polish l with stroke, CJK) in both
// the directory and the file name.
TEST(PathDeleteFile, DeletesPathsOutsideTheAnsiCodePage) {
    TemporaryDirectory temp;
    // A hexadecimal escape takes in every hex digit that follows, so the character after it must
    // not be one: here y ends the first escape and the closing quote ends the second.
    const std::wstring directory = temp / L"U\x017Cytkownik Pawe\x0142";
    makeDirectory(directory);
    const std::wstring file = join(directory, L"zrzut-\x65E5\x672C.dmp");
    writeFile(file);

    // The premise: the narrow form of this path names some other file.
    char narrow[MAX_PATH * 4];
    // The length of -1 includes the closing null in the conversion. Characters that the code page
    // lacks are replaced, not reported, so a positive count says nothing about loss; the
    // conversion back below shows it.
    int count = WideCharToMultiByte(CP_ACP, 0, file.c_str(), -1, narrow, sizeof narrow, nullptr, nullptr);
    ASSERT_GT(count, 0);
    wchar_t back[MAX_PATH * 2];
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, narrow, -1, back, MAX_PATH * 2), 0);
    // An equal round trip means that the code page, UTF-8 for example, holds every character. The
    // narrow name would then delete the real file, so the narrow deletion is tried only when the
    // texts differ.
    if (file == back)
        std::printf("note: code page %u holds every character of the path\n", GetACP());
    else
        EXPECT_FALSE(DeleteFileA(narrow)) << "the narrow form names no file";
    // Confirms that the narrow attempt left the file alone, since otherwise the deletion below
    // would have nothing to prove.
    ASSERT_TRUE(exists(file));

    deleteFile(S(file));
    EXPECT_FALSE(exists(file));

    // The same once more with the hidden attribute set, so that a separate treatment of hidden
    // files would have to use the wide path too.
    const std::wstring hidden = join(directory, L"ukryty-\x0142.dmp");
    writeFile(hidden);
    setAttributes(hidden, FILE_ATTRIBUTE_HIDDEN);
    deleteFile(S(hidden));
    EXPECT_FALSE(exists(hidden));
}

// ---------------------------------------------------------------------------
// removeDirectory and removeTree

TEST(PathRemoveDirectory, RemovesAnEmptyDirectory) {
    TemporaryDirectory temp;
    makeDirectory(temp / L"empty");
    removeDirectory(S(temp / L"empty"));
    EXPECT_FALSE(exists(temp / L"empty"));
}

// The message is compared whole, so both its wording and the path in it are part of what callers
// may rely on. The file inside must survive the refusal.
TEST(PathRemoveDirectory, NonEmptyDirectoryThrowsAccessDeniedWithItsPath) {
    TemporaryDirectory temp;
    const std::wstring directory = temp / L"full";
    makeDirectory(directory);
    writeFile(join(directory, L"a"));
    try {
        removeDirectory(S(directory));
        ADD_FAILURE() << "no exception";
    } catch (const exception::AccessDenied& error) {
        EXPECT_EQ(std::string(error.what()), "Access denied: " + std::string(directory.begin(), directory.end()));
    }
    EXPECT_TRUE(exists(join(directory, L"a")));
}

TEST(PathRemoveDirectory, NoDirectoryThrowsNonexistent) {
    TemporaryDirectory temp;
    writeFile(temp / L"file");
    EXPECT_THROW(removeDirectory(S(temp / L"missing")), exception::NonexistentException);
    // A file in the directory's place counts as a nonexistent directory and must not be deleted
    // instead.
    EXPECT_THROW(removeDirectory(S(temp / L"file")), exception::NonexistentException);
    EXPECT_TRUE(exists(temp / L"file"));
}

// Covers what a careless listing would miss: a name that starts with a dot, a hidden file, and a
// hidden directory with content. A single entry left behind would keep the root from being
// removed.
TEST(PathRemoveTree, RemovesEverythingIncludingHiddenEntries) {
    TemporaryDirectory temp;
    const std::wstring root = temp / L"tree";
    makeDirectory(root);
    writeFile(join(root, L"a.dmp"));
    writeFile(join(root, L".dotfile"));
    writeFile(join(root, L"hidden.dmp"));
    setAttributes(join(root, L"hidden.dmp"), FILE_ATTRIBUTE_HIDDEN);
    makeDirectory(join(root, L"sub"));
    makeDirectory(join(root, L"sub\\deeper"));
    writeFile(join(root, L"sub\\deeper\\b.dmp"));
    makeDirectory(join(root, L"hiddendir"));
    writeFile(join(root, L"hiddendir\\c.dmp"));
    setAttributes(join(root, L"hiddendir"), FILE_ATTRIBUTE_HIDDEN);
    // Lies next to the tree, not in it, and shows that the removal does not reach beyond the root.
    writeFile(temp / L"beside.dmp");

    removeTree(S(root));
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(exists(temp / L"beside.dmp"));
}

TEST(PathRemoveTree, NoDirectoryThrowsNonexistent) {
    TemporaryDirectory temp;
    writeFile(temp / L"file");
    makeDirectory(temp / L"sub");
    EXPECT_THROW(removeTree(S(temp / L"missing")), exception::NonexistentException);
    EXPECT_THROW(removeTree(S(temp / L"file")), exception::NonexistentException);
    CurrentDirectory inTemp(temp.path());
    // The relative name does exist in the current directory, yet it is reported as nonexistent.
    // This differs from deleteFile, which answers a relative path with InvalidArgument.
    EXPECT_THROW(removeTree(L"sub"), exception::NonexistentException);
    EXPECT_TRUE(exists(temp / L"file"));
    EXPECT_TRUE(exists(temp / L"sub"));
}

// The locked file sits one level down, so the failure has to travel up from the nested directory
// to the caller. While the file stays, its parent directories cannot go either.
TEST(PathRemoveTree, ReadOnlyFileStopsRemovalAndStays) {
    TemporaryDirectory temp;
    const std::wstring root = temp / L"tree";
    makeDirectory(root);
    makeDirectory(join(root, L"sub"));
    writeFile(join(root, L"sub\\locked.dmp"));
    setAttributes(join(root, L"sub\\locked.dmp"), FILE_ATTRIBUTE_READONLY);
    EXPECT_THROW(removeTree(S(root)), WinError);
    EXPECT_TRUE(exists(join(root, L"sub\\locked.dmp")));
}

// The root, the directory in it and the file all carry such characters, so every step of the
// descent has to keep the wide names.
TEST(PathRemoveTree, RemovesTreeOutsideTheAnsiCodePage) {
    TemporaryDirectory temp;
    const std::wstring root = temp / L"katalog-\x0142";
    makeDirectory(root);
    makeDirectory(join(root, L"\x0142\x0105ka"));
    writeFile(join(root, L"\x0142\x0105ka\\\x65E5.dmp"));
    removeTree(S(root));
    EXPECT_FALSE(exists(root));
}

}  // namespace
