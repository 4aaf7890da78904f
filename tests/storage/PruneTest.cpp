#include "TestFiles.h"

#include "storage/pruneDumpDirectory.h"
#include "velmor/lumo/exception/InvalidArgument.h"
#include "velmor/lumo/osdep/WinError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace storagetest;
using ZEFR::pruneDumpDirectory;

namespace {

// 2024-01-01 00:00:00 UTC in file-time ticks, and one hour.
constexpr uint64_t kBaseTime = 133485408000000000ull;
constexpr uint64_t kHour = 36000000000ull;

uint64_t at(int hours)
{
    return kBaseTime + static_cast<uint64_t>(hours) * kHour;
}

class Prune : public ::testing::Test {
protected:
    std::wstring file(const std::wstring& name, int hours)
    {
        const std::wstring path = temp / name;
        writeFile(path);
        setLastWriteTime(path, at(hours));
        return path;
    }

    // A subdirectory with a file and a nested directory, given its time last
    // (filling it changes it).
    std::wstring directory(const std::wstring& name, int hours)
    {
        const std::wstring path = temp / name;
        makeDirectory(path);
        writeFile(join(path, L"inner.dmp"));
        makeDirectory(join(path, L"nested"));
        writeFile(join(path, L"nested\\deep.dmp"));
        setLastWriteTime(path, at(hours));
        return path;
    }

    void prune(uint32_t maximumCount)
    {
        pruneDumpDirectory(temp.path().c_str(), maximumCount);
    }

    TempDirectory temp;
};

TEST_F(Prune, ExactlyTheMaximumRemovesNothing)
{
    const std::wstring paths[] = {file(L"a.dmp", 1), file(L"b.dmp", 2), directory(L"c", 3)};
    prune(3);
    prune(4);
    for (const std::wstring& path : paths)
        EXPECT_TRUE(exists(path)) << std::string(path.begin(), path.end());
}

TEST_F(Prune, MaximumZeroMeansNoLimit)
{
    const std::wstring a = file(L"a.dmp", 1);
    prune(0);
    EXPECT_TRUE(exists(a));
}

TEST_F(Prune, KeepsTheNewestEntries)
{
    // Names in the reverse order of the times, so that neither the listing
    // order nor the name order can pass for the time order.
    const std::wstring t1 = file(L"d.dmp", 1);
    const std::wstring t2 = file(L"c.dmp", 2);
    const std::wstring t3 = file(L"b.dmp", 3);
    const std::wstring t4 = file(L"a.dmp", 4);
    prune(2);
    EXPECT_FALSE(exists(t1));
    EXPECT_FALSE(exists(t2));
    EXPECT_TRUE(exists(t3));
    EXPECT_TRUE(exists(t4));
}

TEST_F(Prune, NewestCondemnedEntryGoesFirstAndAFailureStopsPruning)
{
    const std::wstring t1 = file(L"t1.dmp", 1);
    const std::wstring t2 = file(L"t2.dmp", 2);
    const std::wstring t3 = file(L"t3.dmp", 3);
    const std::wstring t4 = file(L"t4.dmp", 4);
    setAttributes(t1, FILE_ATTRIBUTE_READONLY);
    EXPECT_THROW(prune(2), velmor::lumo::osdep::WinError);
    EXPECT_TRUE(exists(t1));
    EXPECT_FALSE(exists(t2));
    EXPECT_TRUE(exists(t3));
    EXPECT_TRUE(exists(t4));
}

TEST_F(Prune, FailureLeavesTheOlderCondemnedEntriesInPlace)
{
    const std::wstring t1 = file(L"t1.dmp", 1);
    const std::wstring t2 = file(L"t2.dmp", 2);
    const std::wstring t3 = file(L"t3.dmp", 3);
    const std::wstring t4 = file(L"t4.dmp", 4);
    const std::wstring t5 = file(L"t5.dmp", 5);
    setAttributes(t3, FILE_ATTRIBUTE_READONLY);
    EXPECT_THROW(prune(1), velmor::lumo::osdep::WinError);
    EXPECT_TRUE(exists(t1));
    EXPECT_TRUE(exists(t2));
    EXPECT_TRUE(exists(t3));
    EXPECT_FALSE(exists(t4));
    EXPECT_TRUE(exists(t5));
}

TEST_F(Prune, OldSubdirectoryIsRemovedWhole)
{
    const std::wstring old = directory(L"0123-handler", 1);
    setAttributes(join(old, L"inner.dmp"), FILE_ATTRIBUTE_HIDDEN);
    const std::wstring newer = directory(L"4567-handler", 3);
    const std::wstring newest = file(L"loose.dmp", 2);
    prune(2);
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(join(newer, L"nested\\deep.dmp")));
    EXPECT_TRUE(exists(newest));
}

TEST_F(Prune, HiddenEntriesAreNeitherCountedNorRemoved)
{
    const std::wstring hiddenFile = file(L"hidden.dmp", 1);
    setAttributes(hiddenFile, FILE_ATTRIBUTE_HIDDEN);
    const std::wstring dotFile = file(L".dotfile", 1);
    const std::wstring hiddenDirectory = directory(L"hidden-dir", 1);
    setAttributes(hiddenDirectory, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
    const std::wstring a = file(L"a.dmp", 2);
    const std::wstring b = file(L"b.dmp", 3);

    prune(2);
    EXPECT_TRUE(exists(a));
    EXPECT_TRUE(exists(b));

    const std::wstring c = file(L"c.dmp", 4);
    prune(2);
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(exists(b));
    EXPECT_TRUE(exists(c));
    EXPECT_TRUE(exists(hiddenFile));
    EXPECT_TRUE(exists(dotFile));
    EXPECT_TRUE(exists(join(hiddenDirectory, L"nested\\deep.dmp")));
}

TEST_F(Prune, EqualTimesAreOrderedByPathIgnoringCase)
{
    // Ordinal order would put "B" (0x42) before "a" (0x61).
    const std::wstring upper = file(L"B.dmp", 1);
    const std::wstring lower = file(L"a.dmp", 1);
    const std::wstring newest = file(L"c.dmp", 2);
    prune(2);
    EXPECT_FALSE(exists(lower));
    EXPECT_TRUE(exists(upper));
    EXPECT_TRUE(exists(newest));
}

TEST_F(Prune, DirectoryOutsideTheAnsiCodePage)
{
    const std::wstring dumps = temp / L"Pawe\x0142";
    makeDirectory(dumps);
    const std::wstring old = join(dumps, L"stary-\x0142.dmp");
    const std::wstring kept = join(dumps, L"nowy-\x0142.dmp");
    writeFile(old);
    setLastWriteTime(old, at(1));
    writeFile(kept);
    setLastWriteTime(kept, at(2));
    pruneDumpDirectory(dumps.c_str(), 1);
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(kept));
}

TEST_F(Prune, MissingDirectoryThrowsWinError)
{
    EXPECT_THROW(pruneDumpDirectory((temp / L"missing").c_str(), 1), velmor::lumo::osdep::WinError);
}

TEST_F(Prune, RelativeOrNullDirectoryIsRefusedAndNothingChanges)
{
    const std::wstring a = file(L"a.dmp", 1);
    const std::wstring b = file(L"b.dmp", 2);
    CurrentDirectory inTemp(temp.path());
    EXPECT_THROW(pruneDumpDirectory(L".", 1), velmor::lumo::exception::InvalidArgument);
    EXPECT_THROW(pruneDumpDirectory(L"", 1), velmor::lumo::exception::InvalidArgument);
    EXPECT_THROW(pruneDumpDirectory(nullptr, 1), velmor::lumo::exception::InvalidArgument);
    EXPECT_TRUE(exists(a));
    EXPECT_TRUE(exists(b));
}

TEST_F(Prune, TrailingBackslashOnTheDirectory)
{
    const std::wstring a = file(L"a.dmp", 1);
    const std::wstring b = file(L"b.dmp", 2);
    pruneDumpDirectory((temp.path() + L"\\").c_str(), 1);
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(exists(b));
}

} // namespace
