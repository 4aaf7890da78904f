// The crash server's own placement steps against a user who swaps a link
// into the way, as another user's client could: the registration's trial,
// each dump's preparation (the directory opened again, the temporary file
// created in it) and the writer's rename. A Unix symbolic link made on the
// host side stands for the junction (Wine makes none); the client's token is
// this process's own, as every process here is one user, and the strict
// rules (links refused) are those of another user's place. Nothing may be
// created or renamed behind the link: the dump is refused, or it lands where
// the checked handle points.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "HostLinks.h"
#include "placement/DumpPlace.h"
#include "placement/PlacedDump.h"
#include "server/WriterProcess.h"
#include "tests/support/MinidumpBuilder.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace ZEFR::placement;
using placement_test::isDirectory;
using placement_test::swapForLink;
using velmor::lumo::osdep::UniqueHandle;
using zefr_test::fileExists;

namespace {

const std::wstring UserSid = L"S-1-5-21-1-2-3-1001";

// The names in a directory, for the messages.
std::vector<std::wstring> entriesOf(const std::wstring& directory) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    velmor::lumo::osdep::UniqueFindHandle search(FindFirstFileW((directory + L"\\*").c_str(), &found));
    if (!search) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search.get(), &found));
    return names;
}

std::string listed(const std::vector<std::wstring>& names) {
    std::string text;
    for (const std::wstring& name : names) text += zefr_test::narrowText(name) + " ";
    return text;
}

bool writeWholeDump(HANDLE file) {
    zefr_test::MinidumpBuilder builder;
    builder.addStream(7, zefr_test::Record().zeros(56).bytes());
    const std::vector<uint8_t> bytes = builder.build();
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

HANDLE duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

// A folder of its own in the link fixture, and a target for the links
// that nothing of the server's may reach.
class PlacementSwap : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring fixture = placement_test::linkFixtureRoot();
        if (fixture.empty()) GTEST_SKIP() << "ZEFR_PLACEMENT_LINKS names no link fixture";
        base_ =
            fixture + L"\\swap-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
        elsewhere_ = base_ + L"\\elsewhere";
        ASSERT_TRUE(CreateDirectoryW(base_.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(elsewhere_.c_str(), nullptr));
        UniqueHandle primary;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, primary.put()));
        ASSERT_TRUE(DuplicateToken(primary.get(), SecurityIdentification, token_.put()));
    }

    // Another user's place for the directory, by the registration's rule.
    DumpPlace placeOf(const std::wstring& directory, const std::vector<std::wstring>& roots = {}) {
        DumpPlace place;
        EXPECT_EQ(placeDumpDirectory(directory, false, UserSid, roots, place), DirectoryProblem::None);
        place.userToken.reset(duplicate(token_.get()));
        return place;
    }

    std::wstring base_, elsewhere_;
    UniqueHandle token_;
};

// Registered while the path held no link; swapped before a dump: the
// dump's preparation opens the path again and refuses it, whichever part of
// it became the link, and creates nothing behind it.
TEST_F(PlacementSwap, ALinkSwappedInAfterRegistrationRefusesTheDump) {
    struct Case {
        const wchar_t* name;
        std::wstring directory;           // as the client registers it
        std::vector<std::wstring> roots;  // the server's dump roots
        std::wstring swapped;             // the part that becomes a link
    };
    const std::wstring root = base_ + L"\\root";
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    const Case cases[] = {
        {L"the directory itself", base_ + L"\\own\\app", {}, base_ + L"\\own\\app"},
        {L"a part above it", base_ + L"\\parent\\app", {}, base_ + L"\\parent"},
        {L"the user's folder under a dump root", root + L"\\app", {root}, root + L"\\" + UserSid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zefr_test::narrowText(c.name));
        DumpPlace place = placeOf(c.directory, c.roots);
        // The registration's trial, and a directory that exists from then on
        // (the user's own making, or an earlier dump).
        ASSERT_EQ(tryDumpDirectory(place), 0u);
        {
            PlacedDump made;
            ASSERT_EQ(made.openDirectory(place), 0u);
        }
        ASSERT_TRUE(isDirectory(place.directory));
        ASSERT_TRUE(swapForLink(c.swapped, elsewhere_));

        PlacedDump dump;
        EXPECT_EQ(dump.openDirectory(place), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
        EXPECT_NE(dump.createFile(newDumpId()), 0u);
        EXPECT_EQ(tryDumpDirectory(place), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE)) << "a registration again";
        EXPECT_TRUE(entriesOf(elsewhere_).empty()) << listed(entriesOf(elsewhere_));
    }
}

// Swapped between the temporary file and the writer's rename: the rename
// goes relative to the directory handle that the server checked, so the
// dump lands in the directory that was checked (Windows) or is refused (Wine
// renames by name, and refuses a name that now leads through a link); it
// never lands behind the link.
TEST_F(PlacementSwap, ALinkSwappedInBeforeTheRenameTakesNothingBehindIt) {
    const std::wstring directory = base_ + L"\\app";
    DumpPlace place = placeOf(directory);
    ASSERT_EQ(tryDumpDirectory(place), 0u);
    PlacedDump dump;
    ASSERT_EQ(dump.openDirectory(place), 0u);
    ASSERT_EQ(dump.createFile(newDumpId()), 0u);
    ASSERT_TRUE(writeWholeDump(dump.fileHandle()));
    // The writer's side: the two handles it inherits.
    ZEFR::TemporaryDumpFile written;
    written.adopt(duplicate(dump.fileHandle()));
    UniqueHandle writersDirectory(duplicate(dump.directoryHandle()));
    ASSERT_TRUE(written.handle() && writersDirectory);

    ASSERT_TRUE(swapForLink(directory, elsewhere_));
    const DWORD kept = ZEFR::server::keepDump(written, writersDirectory.get(), dump.finalName());
    written.discard();
    std::printf("the writer's rename after the swap: %s (%lu)\n", kept == 0 ? "in the checked directory" : "refused",
                static_cast<unsigned long>(kept));

    EXPECT_TRUE(entriesOf(elsewhere_).empty()) << listed(entriesOf(elsewhere_));
    const std::wstring movedAway = directory + L"-away";
    if (kept == 0) {
        EXPECT_TRUE(fileExists(movedAway + L"\\" + dump.finalName())) << listed(entriesOf(movedAway));
        EXPECT_TRUE(dump.keptUnderFinalName());
        dump.closeKeptElsewhere();
    } else {
        EXPECT_FALSE(fileExists(movedAway + L"\\" + dump.finalName())) << listed(entriesOf(movedAway));
        EXPECT_FALSE(dump.keptUnderFinalName()) << "a dump the server would report written";
        dump.discard();
    }
    EXPECT_TRUE(entriesOf(elsewhere_).empty()) << listed(entriesOf(elsewhere_));
}

}  // namespace
