#include "TestFiles.h"

#include "storage/pruneDumpDirectory.h"
#include "velmor/lumo/exception/InvalidArgument.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "velmor/lumo/osdep/WinError.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

using namespace storagetest;
using ZEFR::pruneDumpDirectory;

namespace {

// 2024-01-01 00:00:00 UTC in file-time ticks, and one hour.
constexpr uint64_t kBaseTime = 133485408000000000ull;
// File time counts in steps of 100 nanoseconds: 3600 seconds times 10,000,000 steps gives
// 36,000,000,000.
constexpr uint64_t kHour = 36000000000ull;

// The hours must not be negative, as the cast would turn them into a huge number. A larger value
// means a newer entry.
uint64_t at(int hours) { return kBaseTime + static_cast<uint64_t>(hours) * kHour; }

// Names of the form the library gives its handler directories.
std::wstring identifier(unsigned number) {
    // Groups of 8, 4, 4, 4 and 12 digits with four dashes make 36 characters, plus the closing
    // null. The number fills the last group in lower-case hex, so identifier(10) ends in
    // 00000000000a.
    wchar_t text[37];
    swprintf(text, 37, L"00000000-0000-0000-0000-%012x", number);
    return text;
}

class Prune : public ::testing::Test {
protected:
    // Makes a plain file, which pruning should ignore, and dates it after writing, because writing
    // sets the time anew.
    std::wstring file(const std::wstring& name, int hours) {
        const std::wstring path = temp / name;
        writeFile(path);
        setLastWriteTime(path, at(hours));
        return path;
    }

    // A subdirectory with a file and a nested directory, given its time last
    // (filling it changes it).
    std::wstring directory(const std::wstring& name, int hours) { return directoryIn(temp.path(), name, hours); }
    // Takes the parent as an argument so that a test can also fill a dump directory other than the
    // fixture's own.
    static std::wstring directoryIn(const std::wstring& parent, const std::wstring& name, int hours) {
        const std::wstring path = join(parent, name);
        makeDirectory(path);
        writeFile(join(path, L"inner.dmp"));
        makeDirectory(join(path, L"nested"));
        writeFile(join(path, L"nested\\deep.dmp"));
        setLastWriteTime(path, at(hours));
        return path;
    }
    // A handler directory of the library, named by the number.
    std::wstring handler(unsigned number, int hours) { return directory(identifier(number), hours); }

    void prune(uint32_t maximumCount) { pruneDumpDirectory(temp.path().c_str(), maximumCount); }

    TemporaryDirectory temp;
};

TEST_F(Prune, ExactlyTheMaximumRemovesNothing) {
    const std::wstring paths[] = {handler(1, 1), handler(2, 2), handler(3, 3)};
    prune(3);
    // Three entries stand against limits of three and four, so both the exact fit and the spare
    // place must leave everything.
    prune(4);
    for (const std::wstring& path : paths) EXPECT_TRUE(exists(path)) << std::string(path.begin(), path.end());
}

// Zero switches the limit off; read as a plain count it would empty the directory.
TEST_F(Prune, MaximumZeroMeansNoLimit) {
    const std::wstring a = handler(1, 1);
    prune(0);
    EXPECT_TRUE(exists(a));
}

TEST_F(Prune, KeepsTheNewestEntries) {
    // Names in the reverse order of the times, so that neither the listing
    // order nor the name order can pass for the time order.
    const std::wstring t1 = handler(4, 1);
    const std::wstring t2 = handler(3, 2);
    const std::wstring t3 = handler(2, 3);
    const std::wstring t4 = handler(1, 4);
    // The two newest, at hours 3 and 4, stay. Their names sort first, so removing in name order
    // would take exactly the wrong pair.
    prune(2);
    EXPECT_FALSE(exists(t1));
    EXPECT_FALSE(exists(t2));
    EXPECT_TRUE(exists(t3));
    EXPECT_TRUE(exists(t4));
}

// A handler directory that cannot be removed: a read-only file inside.
void makeUnremovable(const std::wstring& directory) {
    setAttributes(join(directory, L"inner.dmp"), FILE_ATTRIBUTE_READONLY);
}

// With a limit of 2, the entries at hours 1 and 2 are condemned. Hour 2 goes first and succeeds,
// then hour 1 fails; in the opposite order the failure would have come first and t2 would still
// exist.
TEST_F(Prune, NewestCondemnedEntryGoesFirstAndAFailureStopsPruning) {
    const std::wstring t1 = handler(1, 1);
    const std::wstring t2 = handler(2, 2);
    const std::wstring t3 = handler(3, 3);
    const std::wstring t4 = handler(4, 4);
    makeUnremovable(t1);
    EXPECT_THROW(prune(2), velmor::lumo::osdep::WinError);
    EXPECT_TRUE(exists(t1));
    EXPECT_FALSE(exists(t2));
    EXPECT_TRUE(exists(t3));
    EXPECT_TRUE(exists(t4));
}

// With a limit of 1, the order of removal is t4, t3, t2, t1. t4 goes, t3 throws, and the two older
// ones are not reached.
TEST_F(Prune, FailureLeavesTheOlderCondemnedEntriesInPlace) {
    const std::wstring t1 = handler(1, 1);
    const std::wstring t2 = handler(2, 2);
    const std::wstring t3 = handler(3, 3);
    const std::wstring t4 = handler(4, 4);
    const std::wstring t5 = handler(5, 5);
    makeUnremovable(t3);
    EXPECT_THROW(prune(1), velmor::lumo::osdep::WinError);
    EXPECT_TRUE(exists(t1));
    EXPECT_TRUE(exists(t2));
    // Looks at the locked file instead of the directory alone, since other content of t3 may
    // already be gone when the failure comes.
    EXPECT_TRUE(exists(join(t3, L"inner.dmp")));
    EXPECT_FALSE(exists(t4));
    EXPECT_TRUE(exists(t5));
}

TEST_F(Prune, OldSubdirectoryIsRemovedWhole) {
    const std::wstring old = handler(1, 1);
    // A hidden file inside does not protect a condemned directory. Only the attribute of the
    // handler directory itself exempts it.
    setAttributes(join(old, L"inner.dmp"), FILE_ATTRIBUTE_HIDDEN);
    const std::wstring newer = handler(2, 3);
    const std::wstring newest = handler(3, 2);
    prune(2);
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(join(newer, L"nested\\deep.dmp")));
    EXPECT_TRUE(exists(newest));
}

TEST_F(Prune, HiddenEntriesAreNeitherCountedNorRemoved) {
    const std::wstring hiddenDirectory = handler(9, 1);
    // Being the oldest, this directory would be the first to go if it were counted: the first
    // prune would then see three entries against a limit of two.
    setAttributes(hiddenDirectory, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
    const std::wstring a = handler(1, 2);
    const std::wstring b = handler(2, 3);

    prune(2);
    EXPECT_TRUE(exists(a));
    EXPECT_TRUE(exists(b));

    // Now three visible directories stand against the limit of two, so the oldest visible one goes
    // while the older hidden one stays.
    const std::wstring c = handler(3, 4);
    prune(2);
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(exists(b));
    EXPECT_TRUE(exists(c));
    EXPECT_TRUE(exists(join(hiddenDirectory, L"nested\\deep.dmp")));
}

// At equal times the path that sorts later counts as newer: 9 sorts before a, so the directory
// ending in 9 is the one removed. It is created second, so creation order would give the opposite
// result.
TEST_F(Prune, EqualTimesAreOrderedByPath) {
    const std::wstring second = handler(0xa, 1);
    const std::wstring first = handler(0x9, 1);
    const std::wstring newest = handler(0xb, 2);
    prune(2);
    EXPECT_FALSE(exists(first));
    EXPECT_TRUE(exists(second));
    EXPECT_TRUE(exists(newest));
}

// Only the library's own handler directories are counted and removed: a
// dump directory pointed at a folder that holds other data loses none of it.
TEST_F(Prune, ForeignEntriesAreNeitherCountedNorTouched) {
    // The digits include letters, so that the upper-case copy below really differs from the valid
    // name.
    const std::wstring id = identifier(0xabcdef);
    std::wstring upperCase = id;
    for (wchar_t& c : upperCase) c = static_cast<wchar_t>(towupper(c));
    std::wstring dashMoved = id;
    // Exchanges the first dash with the digit behind it. Length and characters stay the same, and
    // only the dash's position makes the name invalid.
    std::swap(dashMoved[8], dashMoved[9]);
    // All older than every handler directory.
    const std::vector<std::wstring> foreign = {
        file(L"notes.txt", 1),
        file(L"old.dmp", 1),
        file(identifier(0x50), 1),  // the right name, but a file
        directory(L"Photos", 1),
        directory(L"0123-handler", 1),
        directory(upperCase, 1),
        directory(dashMoved, 1),
        directory(id.substr(0, 35), 1),
        directory(id + L"0", 1),
        directory(L"g" + id.substr(1), 1),
    };
    const std::wstring t2 = handler(1, 2);
    const std::wstring t3 = handler(2, 3);

    // Ten foreign entries and two handler directories are present. If even one foreign entry
    // counted, the limit of two would be exceeded.
    prune(2);
    EXPECT_TRUE(exists(t2));
    EXPECT_TRUE(exists(t3));

    const std::wstring t4 = handler(3, 4);
    prune(1);
    EXPECT_FALSE(exists(t2));
    EXPECT_FALSE(exists(t3));
    EXPECT_TRUE(exists(t4));
    for (const std::wstring& path : foreign) EXPECT_TRUE(exists(path)) << std::string(path.begin(), path.end());
    EXPECT_TRUE(exists(join(temp / L"Photos", L"nested\\deep.dmp")));
}

TEST_F(Prune, DirectoryOutsideTheAnsiCodePage) {
    const std::wstring dumps = temp / L"Pawe\x0142";
    makeDirectory(dumps);
    const std::wstring old = directoryIn(dumps, identifier(1), 1);
    const std::wstring kept = directoryIn(dumps, identifier(2), 2);
    const std::wstring foreign = join(dumps, L"stary-\x0142.dmp");
    writeFile(foreign);
    // Calls the function directly because the fixture's prune works on the temp folder itself.
    pruneDumpDirectory(dumps.c_str(), 1);
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(kept));
    EXPECT_TRUE(exists(foreign));
}

// The path is absolute, so it passes the check of its form and the system's own error reaches the
// caller.
TEST_F(Prune, MissingDirectoryThrowsWinError) {
    EXPECT_THROW(pruneDumpDirectory((temp / L"missing").c_str(), 1), velmor::lumo::osdep::WinError);
}

TEST_F(Prune, RelativeOrNullDirectoryIsRefusedAndNothingChanges) {
    const std::wstring a = handler(1, 1);
    const std::wstring b = handler(2, 2);
    // With the temp folder current, a dot names a directory holding two handlers, and a limit of 1
    // would cost one of them. Their survival shows that the path was refused before any removal.
    CurrentDirectory inTemp(temp.path());
    EXPECT_THROW(pruneDumpDirectory(L".", 1), velmor::lumo::exception::InvalidArgument);
    EXPECT_THROW(pruneDumpDirectory(L"", 1), velmor::lumo::exception::InvalidArgument);
    EXPECT_THROW(pruneDumpDirectory(nullptr, 1), velmor::lumo::exception::InvalidArgument);
    EXPECT_TRUE(exists(a));
    EXPECT_TRUE(exists(b));
}

TEST_F(Prune, TrailingBackslashOnTheDirectory) {
    const std::wstring a = handler(1, 1);
    const std::wstring b = handler(2, 2);
    pruneDumpDirectory((temp.path() + L"\\").c_str(), 1);
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(exists(b));
}

// A file held open as a writer holds its dump (no delete sharing): the entry
// that holds it stays, pruning goes on with the others and does not throw.
struct HeldFile {
    const wchar_t* name;
    DWORD attributes;
    DWORD sharing;
};

class PruneInUse : public Prune, public ::testing::WithParamInterface<HeldFile> {};

TEST_P(PruneInUse, SkipsTheEntryAndRemovesTheOthers) {
    const std::wstring oldest = handler(1, 1);
    const std::wstring held = handler(2, 2);
    const std::wstring newest = handler(3, 3);
    const std::wstring heldFile = join(held, GetParam().name);
    velmor::lumo::osdep::UniqueHandle open(CreateFileW(heldFile.c_str(), GENERIC_WRITE, GetParam().sharing, nullptr,
                                                       CREATE_ALWAYS, GetParam().attributes, nullptr));
    ASSERT_TRUE(open) << "cannot open " << std::string(heldFile.begin(), heldFile.end()) << " error " << GetLastError();
    setLastWriteTime(held, at(2));

    uint32_t skipped = 99;
    EXPECT_NO_THROW(skipped = pruneDumpDirectory(temp.path().c_str(), 1));
    EXPECT_EQ(skipped, 1u);
    EXPECT_TRUE(exists(heldFile));
    EXPECT_FALSE(exists(oldest));
    EXPECT_TRUE(exists(newest));

    // Once the file is closed the next pruning removes the entry (its time
    // set again: the removal of its other files changed it).
    open.reset();
    setLastWriteTime(held, at(2));
    EXPECT_EQ(pruneDumpDirectory(temp.path().c_str(), 1), 0u);
    EXPECT_FALSE(exists(held));
    EXPECT_TRUE(exists(newest));
}

INSTANTIATE_TEST_SUITE_P(HeldFiles, PruneInUse,
                         ::testing::Values(HeldFile{L"writing.dmp", FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ},
                                           HeldFile{L"0123.tmp", FILE_ATTRIBUTE_HIDDEN, 0},
                                           HeldFile{L"nested\\read.txt", FILE_ATTRIBUTE_NORMAL,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE}));

}  // namespace

// What a writer leaves in a handler directory that stays: a hidden
// "<dump id>.tmp" nobody holds and that was not written for long goes;
// everything else stays.
class PruneLeftovers : public Prune, public ::testing::WithParamInterface<uint32_t> {};

// Both counts: one that removes no handler directory, one that removes one.
TEST_P(PruneLeftovers, GoUnlessHeldOrRecent) {
    const uint32_t maximum = GetParam();
    struct Case {
        const char* what;
        const wchar_t* name;
        bool hidden;
        bool recent;  // written just now, else long ago
        bool held;    // open in this process, as a writer holds it
        bool removed;
    };
    const Case cases[] = {
        {"left over", L"00000000-0000-0000-0000-00000000000a.tmp", true, false, false, true},
        {"held by a writer", L"00000000-0000-0000-0000-00000000000b.tmp", true, false, true, false},
        {"written just now", L"00000000-0000-0000-0000-00000000000c.tmp", true, true, false, false},
        {"not hidden (kept, not yet renamed)", L"00000000-0000-0000-0000-00000000000d.tmp", false, false, false, false},
        {"another name", L"notes.tmp", true, false, false, false},
    };
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t nowTicks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    {
        const std::wstring older = handler(1, 1);
        const std::wstring kept = handler(2, 2);
        std::vector<velmor::lumo::osdep::UniqueHandle> holders;
        for (const Case& c : cases) {
            const std::wstring path = join(kept, c.name);
            writeFile(path);
            setLastWriteTime(path, c.recent ? nowTicks : at(-1));
            if (c.hidden) setAttributes(path, FILE_ATTRIBUTE_HIDDEN);
            if (c.held)
                holders.emplace_back(CreateFileW(path.c_str(), GENERIC_READ,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_EXISTING, 0, nullptr));
        }
        setLastWriteTime(kept, at(2));
        prune(maximum);
        EXPECT_EQ(exists(older), maximum == 2);
        for (const Case& c : cases) EXPECT_EQ(exists(join(kept, c.name)), !c.removed) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, PruneLeftovers, ::testing::Values(2u, 1u));
