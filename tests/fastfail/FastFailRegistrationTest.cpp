// The library's side of the fast-fail module: the context block it prepares
// in this process, the updates that run on crash paths, and when it does not
// register at all.
#include "handler/FastFailRegistration.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "zefrInterface.h"

using namespace zefr_test;

namespace {

// Both ids have the accepted form, lower-case hex in groups of 8-4-4-4-12. They differ at every
// hex digit, so a partly written update could not pass for either of them.
const wchar_t FirstId[] = L"0123abcd-4567-89ef-0123-456789abcdef";
const wchar_t SecondId[] = L"fedcba98-7654-3210-fedc-ba9876543210";

// Baseline settings that the tests vary. The "= {}" leaves modulePath null, and the first test
// expects that to select zefrFastFail.dll beside the test program.
ZEFR::FastFailRegistrationSettings settingsFor(const wchar_t* directory) {
    ZEFR::FastFailRegistrationSettings settings = {};
    settings.dumpDirectory = directory;
    settings.firstDumpId = FirstId;
    settings.dumpType = 7;
    settings.handlerOptions = ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER | ZEFR_OPTION_TERMINATE_AFTER_CRASH;
    return settings;
}

// Dereferences the address without a check, so call it after asserting isRegistered(); an
// unregistered object returns null here. The reference reads the live block, so updates made later
// show through it.
const ZEFR::FastFailContextBlock& blockOf(const ZEFR::FastFailRegistration& registration) {
    return *static_cast<const ZEFR::FastFailContextBlock*>(registration.contextBlockAddress());
}

}  // namespace

TEST(FastFailRegistration, PreparesTheBlockWithAnAbsoluteDirectory) {
    TemporaryDirectory directory(L"zefr-fastfail-registration");
    std::wstring previous(MAX_PATH, L'\0');
    // On success GetCurrentDirectoryW returns the length without the terminating NUL, so the
    // resize cuts the MAX_PATH buffer down to the text itself.
    previous.resize(GetCurrentDirectoryW(MAX_PATH, &previous[0]));
    ASSERT_TRUE(SetCurrentDirectoryW(directory.path().c_str()));
    ZEFR::FastFailRegistration registration(settingsFor(L"dumps\\handler"));
    // The current directory belongs to the whole process, so it is put back before any assertion
    // can leave the test. The checks below also show by this that the path was resolved during
    // construction, not when it is read.
    SetCurrentDirectoryW(previous.c_str());

    // Must be an ASSERT: blockOf would dereference null if registration had failed.
    ASSERT_TRUE(registration.isRegistered());
    EXPECT_EQ(std::wstring(registration.modulePath()), programBesideThisOne(L"zefrFastFail.dll"));
    const ZEFR::FastFailContextBlock& block = blockOf(registration);
    EXPECT_EQ(block.magic, ZEFR::FastFailContextMagic);
    EXPECT_EQ(block.size, sizeof(ZEFR::FastFailContextBlock));
    EXPECT_EQ(block.dumpType, 7u);
    EXPECT_EQ(block.handlerOptions, ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER | ZEFR_OPTION_TERMINATE_AFTER_CRASH);
    EXPECT_EQ(block.crashDumped, ZEFR::FastFailCrashNotDumped);
    EXPECT_STREQ(block.nextDumpId, FirstId);
    std::wstring expected = directory.file(L"dumps\\handler");
    EXPECT_STREQ(block.dumpDirectory, expected.c_str()) << "made absolute against the current directory";
    // The length counts characters without the terminating NUL, as size() does; "C:\dumps" would
    // give 8.
    EXPECT_EQ(block.dumpDirectoryLength, expected.size());
}

TEST(FastFailRegistration, CrashPathUpdatesChangeOnlyTheirField) {
    ZEFR::FastFailRegistration registration(settingsFor(L"C:\\dumps"));
    ASSERT_TRUE(registration.isRegistered());
    const ZEFR::FastFailContextBlock& block = blockOf(registration);

    // The reference was taken before this call, so the new id proves that the update is written in
    // place into the same block.
    registration.setNextDumpId(SecondId);
    EXPECT_STREQ(block.nextDumpId, SecondId);
    // Texts that are no dump id leave the last one in place.
    const wchar_t* notIds[] = {nullptr, L"", L"FEDCBA98-7654-3210-fedc-ba9876543210",
                               L"0123abcd-4567-89ef-0123-456789abcdef-", L"0123abcd-4567-89ef-0123"};
    // Each text breaks the form in its own way: null, empty, SecondId with its first group in
    // upper case, 37 characters and 23 characters. STREQ respects case, so a case-blind check in
    // setNextDumpId would show up here as well.
    for (const wchar_t* text : notIds) registration.setNextDumpId(text);
    EXPECT_STREQ(block.nextDumpId, SecondId);

    // Checked before and after markCrashDumped, so that neither the accepted id nor the refused
    // ones can have set the flag.
    EXPECT_EQ(block.crashDumped, ZEFR::FastFailCrashNotDumped);
    registration.markCrashDumped();
    EXPECT_EQ(block.crashDumped, ZEFR::FastFailCrashDumped);
    EXPECT_STREQ(block.dumpDirectory, L"C:\\dumps");
}

// Settings it cannot serve: no registration and no block.
TEST(FastFailRegistration, DoesNotRegisterWhatTheModuleCouldNotServe) {
    // Three characters of drive prefix plus the limit itself give limit + 3, too long whether or
    // not the limit includes the terminating NUL.
    const std::wstring tooLong = L"C:\\" + std::wstring(ZEFR::FastFailDirectoryLimit, L'd');
    const std::wstring missingModule = folderOfThisProgram() + L"\\zefrNoSuchModule.dll";
    struct Case {
        const char* name;
        const wchar_t* directory;
        const wchar_t* firstId;
        const wchar_t* modulePath;
    };
    // Each row spoils one setting and keeps the others usable, so a failure points at that
    // setting. The rows hold bare pointers, so tooLong and missingModule must outlive the table.
    const Case cases[] = {
        {"a directory too long for the module", tooLong.c_str(), FirstId, nullptr},
        {"no directory", nullptr, FirstId, nullptr},
        {"a first id that is none", L"C:\\dumps", L"not-an-id", nullptr},
        {"a module file that is not there", L"C:\\dumps", FirstId, missingModule.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZEFR::FastFailRegistrationSettings settings = settingsFor(c.directory);
        settings.firstDumpId = c.firstId;
        // Null in the first three rows means the default module, so their refusal comes from the
        // directory or the id.
        settings.modulePath = c.modulePath;
        ZEFR::FastFailRegistration registration(settings);
        EXPECT_FALSE(registration.isRegistered());
        EXPECT_EQ(registration.contextBlockAddress(), nullptr);
        registration.setNextDumpId(SecondId);  // harmless without a block
        registration.markCrashDumped();
    }
}
