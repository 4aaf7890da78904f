// The temporary dump file and its names: a file gets its final name only
// when it is whole, never over another file, and goes otherwise.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbghelp.h>

#include <string>
#include <vector>

#include "handler/DumpFileNames.h"
#include "common/TemporaryDumpFile.h"
#include "tests/support/MinidumpBuilder.h"
#include "tests/support/TemporaryDirectory.h"

using namespace zefr_test;
using ZEFR::DumpFileNames;
using ZEFR::TemporaryDumpFile;

namespace {

// The first three fields are written as numbers and the last eight bytes in order, so this id
// gives the name 0123abcd-4567-89ef-0123-456789abcdef.
const UUID FirstId = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const UUID SecondId = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Every call must build the same bytes, because the tests write one result and compare the file
// with another.
std::vector<uint8_t> smallDump() {
    MinidumpBuilder builder;
    builder.addStream(7, Record().zeros(56).bytes());
    return builder.build();
}

// A short write counts as a failure; otherwise a test meant for a whole dump would go on with a
// cut one.
bool writeAll(HANDLE file, const std::vector<uint8_t>& bytes) {
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// Each test gets its own fresh folder with both names prepared from FirstId, so anything found
// there was left by the test itself.
class TemporaryDumpFiles : public ::testing::Test {
protected:
    void SetUp() override { names_.prepare(velmor::lumo::String(folder_.path().c_str()), FirstId); }
    std::wstring finalFile() const { return names_.finalFile(); }
    std::wstring temporaryFile() const { return names_.temporaryFile(); }
    bool keep(TemporaryDumpFile& file) { return file.keep(names_.renameToFinal(), names_.renameToFinalSize()); }

    TemporaryDirectory folder_;
    DumpFileNames names_;
};

}  // namespace

TEST_F(TemporaryDumpFiles, TheTemporaryNameIsAsLongAsTheFinalOneAndBothRenew) {
    const std::wstring base = folder_.path() + L"\\0123abcd-4567-89ef-0123-456789abcdef";
    EXPECT_EQ(finalFile(), base + L".dmp");
    EXPECT_EQ(temporaryFile(), base + L".tmp");
    names_.renew(SecondId);
    const std::wstring renewed = folder_.path() + L"\\11111111-2222-3333-4444-555555555555";
    EXPECT_EQ(finalFile(), renewed + L".dmp");
    EXPECT_EQ(temporaryFile(), renewed + L".tmp");
    const FILE_RENAME_INFO& rename = names_.renameToFinal();
    // FileNameLength counts bytes, not characters, hence the division.
    EXPECT_EQ(std::wstring(rename.FileName, rename.FileNameLength / sizeof(wchar_t)), renewed + L".dmp");
    // This flag makes a rename onto a name already taken fail instead of replacing that file.
    EXPECT_FALSE(rename.ReplaceIfExists);
}

TEST_F(TemporaryDumpFiles, AWholeDumpIsKeptUnderTheFinalNameAndNoLongerHidden) {
    TemporaryDumpFile file;
    ASSERT_TRUE(file.create(names_.temporaryFile()));
    EXPECT_NE(GetFileAttributesW(names_.temporaryFile()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    ASSERT_TRUE(writeAll(file.handle(), smallDump()));
    EXPECT_TRUE(keep(file));
    // Once the file is kept, discarding must not take it away; the checks below would miss the
    // final file.
    file.discard();
    EXPECT_FALSE(fileExists(temporaryFile()));
    ASSERT_TRUE(fileExists(finalFile()));
    EXPECT_EQ(readFileBytes(finalFile()), smallDump());
    // For a missing file the call returns INVALID_FILE_ATTRIBUTES, which has every bit set, so
    // that would fail here too.
    EXPECT_EQ(GetFileAttributesW(names_.finalFile()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(TemporaryDumpFiles, WhatIsNotKeptGoes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool tryToKeep;
    };
    std::vector<uint8_t> cut = smallDump();
    // One byte short is the smallest cut that the check before the rename has to notice.
    cut.resize(cut.size() - 1);
    const Case cases[] = {{"cut dump", cut, true}, {"empty file", {}, true}, {"never kept", smallDump(), false}};
    for (const Case& c : cases) {
        {
            // The inner scope ends the object's life before the folder is checked, so the
            // destructor alone has to remove the file. Each case also needs the temporary name
            // free again for its own create.
            TemporaryDumpFile file;
            ASSERT_TRUE(file.create(names_.temporaryFile())) << c.name;
            ASSERT_TRUE(writeAll(file.handle(), c.bytes)) << c.name;
            if (c.tryToKeep) {
                EXPECT_FALSE(keep(file)) << c.name;
            }
        }
        EXPECT_TRUE(findAllFiles(folder_.path()).empty()) << c.name;
    }
}

TEST_F(TemporaryDumpFiles, AnExistingFileOfTheFinalNameStaysAsItIs) {
    // Four bytes that are no dump, so any overwriting shows. The new dump is whole, which leaves
    // the taken name as the only reason to refuse it.
    const std::vector<uint8_t> existing = {'k', 'e', 'e', 'p'};
    writeFileBytes(finalFile(), existing);
    {
        TemporaryDumpFile file;
        ASSERT_TRUE(file.create(names_.temporaryFile()));
        ASSERT_TRUE(writeAll(file.handle(), smallDump()));
        EXPECT_FALSE(keep(file));
    }
    EXPECT_FALSE(fileExists(temporaryFile()));
    EXPECT_EQ(readFileBytes(finalFile()), existing);
}

// The first object still holds its file while the second asks for the same name.
TEST_F(TemporaryDumpFiles, ATemporaryFileIsNeverCreatedOverAnother) {
    TemporaryDumpFile first;
    ASSERT_TRUE(first.create(names_.temporaryFile()));
    TemporaryDumpFile second;
    EXPECT_FALSE(second.create(names_.temporaryFile()));
}

namespace {

struct RenameCall {
    DWORD answer;  // what the rename returns without renaming; 0: it renames
    const FILE_RENAME_INFO* record;
    DWORD recordSize;
    int calls = 0;
};

// The context comes in as const, but it points to the test's own modifiable RenameCall, so
// counting through the cast is allowed. Zero means renamed; any other value is the error that
// keepWith must pass on.
DWORD renameForTest(HANDLE file, const void* context) noexcept {
    auto* call = static_cast<RenameCall*>(const_cast<void*>(context));
    ++call->calls;
    if (call->answer != 0) return call->answer;
    if (SetFileInformationByHandle(file, FileRenameInfo, const_cast<FILE_RENAME_INFO*>(call->record), call->recordSize))
        return 0;
    return GetLastError();
}

}  // namespace

// A rename of the caller's own (the crash server's writer renames relative
// to a checked directory): the same checks before it, its error as the
// outcome, and a file that it did not rename goes as any other, also one
// that was adopted and so has no path to be deleted by.
TEST_F(TemporaryDumpFiles, AKeepWithARenameOfItsOwnChecksFirstAndGivesItsError) {
    std::vector<uint8_t> cut = smallDump();
    cut.resize(cut.size() - 1);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        DWORD answer;
        bool kept;
        DWORD error;      // the thread's last error after a refusal
        int renameCalls;  // a cut dump never reaches the rename
    };
    const Case cases[] = {
        {"whole, renamed", smallDump(), 0, true, 0, 1},
        {"whole, the rename refused", smallDump(), ERROR_ACCESS_DENIED, false, ERROR_ACCESS_DENIED, 1},
        {"cut", cut, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            TemporaryDumpFile file;
            // DELETE access is what lets Windows rename or delete the file through its handle.
            // CREATE_NEW fails if an earlier case left its temporary file behind.
            file.adopt(CreateFileW(temporaryFile().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
            ASSERT_TRUE(file.handle());
            ASSERT_TRUE(writeAll(file.handle(), c.bytes));
            RenameCall call = {c.answer, &names_.renameToFinal(), names_.renameToFinalSize()};
            // Clears any older error, since the cut case expects to read 0 after its refusal.
            SetLastError(0);
            EXPECT_EQ(file.keepWith(&renameForTest, &call), c.kept);
            if (!c.kept) {
                EXPECT_EQ(GetLastError(), c.error);
            }
            EXPECT_EQ(call.calls, c.renameCalls);
            EXPECT_TRUE(file.discard());
        }
        EXPECT_FALSE(fileExists(temporaryFile()));
        EXPECT_EQ(fileExists(finalFile()), c.kept);
        if (c.kept) {
            EXPECT_EQ(GetFileAttributesW(names_.finalFile()) & FILE_ATTRIBUTE_HIDDEN, 0u);
            EXPECT_EQ(readFileBytes(finalFile()), smallDump());
            // The rename never replaces a file and the later cases expect no final file, so the
            // kept one has to go first.
            DeleteFileW(names_.finalFile());
        }
    }
}
