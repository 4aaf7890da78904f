// The C++ layer: the guards own what they made and only that, and the
// helpers say what the C API leaves to the host.
#include "tests/interface/InterfaceFixture.h"
#include "zefrInterface.hpp"

using namespace zefr_test;

namespace {

// The default option stands for the bits 0x7, which writes no on-demand dumps; tests that want one
// pass more options.
zefr::Settings settingsFor(const wchar_t* directory, zefr::Option options = zefr::Option::CrashHandlers) {
    zefr::Settings settings;
    settings.dumpDirectory = directory;
    settings.options = options;
    return settings;
}

// Counts over the whole process, so a test that checks it sets it to zero first.
int restoreRuns = 0;
void countRestore(void*) { ++restoreRuns; }

}  // namespace

// A guard owns the handler only if its own call made it. Ownership can move but is never shared,
// so the handler is cleaned up once, by the guard that holds it last.
TEST_F(InterfaceTest, CppGuardCleansUpWhatItMadeAndOnlyThat) {
    {
        zefr::Protection protection(settingsFor(dir()), *record_);
        ASSERT_TRUE(protection.owns());
        EXPECT_EQ(S_OK, protection.result());
        EXPECT_EQ(0x7u, zefr_getActiveHandlerOptions());
        {
            // Another part of the process asks too: S_FALSE, and the handler stays.
            zefr::Protection second(settingsFor(dir()), *record_);
            EXPECT_EQ(S_FALSE, second.result());
            EXPECT_FALSE(second);
        }
        // The second guard has been destroyed by now. It got S_FALSE and owned nothing, so its end
        // must not take the handler away from the first.
        EXPECT_NE(nullptr, active());
        zefr::Protection moved(std::move(protection));
        EXPECT_FALSE(protection.owns());
        EXPECT_TRUE(moved.owns());
        // Assigning to a guard lets go of what it held. This one was moved from and holds nothing,
        // so the handler now owned by "moved" must survive.
        protection = zefr::Protection();
        EXPECT_NE(nullptr, active());
    }
    // The end of the block destroyed "moved", which removed the handler and put the earlier
    // process filter back.
    EXPECT_EQ(nullptr, active());
    EXPECT_EQ(filter_, processFilter());

    zefr::Protection refused(settingsFor(L"C:/dumps/app"), *record_);
    EXPECT_EQ(E_INVALIDARG, refused.result());
    EXPECT_STREQ(L"E_INVALIDARG", refused.resultText());
    EXPECT_FALSE(zefr::Protection::processIsProtected());

    zefr::Protection ifNeeded = zefr::Protection::ifNeeded(dir(), 0, zefr::Option::UnhandledExceptionFilter);
    EXPECT_TRUE(ifNeeded.owns());
    ifNeeded.reset();
    EXPECT_EQ(nullptr, active());
}

// Each guard frees only the slot it filled itself. The inner block ends while the protection still
// lives, so the emptied slot can be read from the active handler.
TEST_F(InterfaceTest, CppCallbackAndRestoreGuardsGiveTheirSlotsBack) {
    zefr::Protection protection(settingsFor(dir()), *record_);
    ASSERT_TRUE(protection);
    // A lambda without captures converts to the plain function pointer the slot needs, and the
    // variable lets the test compare that pointer later.
    ZEFR_HostCrashCallback2 crash = [](const wchar_t*, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {};
    {
        zefr::Callbacks callbacks(nullptr, crash);
        ASSERT_TRUE(callbacks);
        EXPECT_EQ(crash, active()->hostCrashCallback2);
        // The slot is already filled, so this guard gets E_FAIL and has nothing to give back.
        zefr::Callbacks taken(nullptr, crash);
        EXPECT_EQ(E_FAIL, taken.result());
        zefr::RestoreCallback restore(&countRestore, nullptr);
        ASSERT_TRUE(restore);
        zefr::RestoreCallback twice(&countRestore, nullptr);
        EXPECT_EQ(E_FAIL, twice.result());
    }
    EXPECT_EQ(nullptr, active()->hostCrashCallback2);
    // Both were given back: setting them again succeeds.
    zefr::Callbacks again(nullptr, crash);
    EXPECT_TRUE(again);
    zefr::RestoreCallback restoreAgain(&countRestore, nullptr);
    EXPECT_TRUE(restoreAgain);
}

// Goes through three cases: no handler, a handler whose options write no on-demand dump, and one
// that writes it. The first two differ only in the reason they report.
TEST_F(InterfaceTest, CppOnDemandDumpGivesThePathOrTheReason) {
    zefr::OnDemandDump none = zefr::generateDump();
    EXPECT_FALSE(none);
    EXPECT_EQ(zefr::NoDump::NoActiveHandler, none.reason);
    {
        zefr::Protection protection(settingsFor(dir()), *record_);
        ASSERT_TRUE(protection);
        zefr::OnDemandDump off = zefr::generateDump(zefr::DumpKind::OnDemand);
        EXPECT_EQ(zefr::NoDump::OptionsWriteNone, off.reason);
        EXPECT_STREQ(L"", off.path);
    }
    // The inner protection is gone, so this one makes a new handler with its own options instead
    // of getting S_FALSE.
    zefr::Protection protection(settingsFor(dir(), zefr::Option::CrashHandlers | zefr::Option::OnDemandDumps |
                                                       zefr::Option::GenerateReturnsOne),
                                *record_);
    ASSERT_TRUE(protection);
    restoreRuns = 0;
    zefr::RestoreCallback restore(&countRestore, nullptr);
    zefr::OnDemandDump dump = zefr::generateDump(zefr::DumpKind::WithRestore);
    ASSERT_TRUE(dump);
    EXPECT_EQ(zefr::NoDump::None, dump.reason);
    EXPECT_EQ(1u, dump.returned);
    EXPECT_EQ(1, restoreRuns);
    const std::wstring path = dump.path;
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the path begins with the dump directory.
    EXPECT_EQ(0u, path.rfind(directory_.path() + L"\\", 0)) << std::string(path.begin(), path.end());
    EXPECT_TRUE(fileExists(path));
    const zefr::ReportDetails details = zefr::reportDetails();
    ASSERT_EQ(S_OK, details.result);
    // Cutting the path at its last backslash removes the file name. What is left must be the dump
    // directory followed by the report id, so each report has a folder of its own.
    EXPECT_EQ(directory_.path() + L"\\" + details.reportId, path.substr(0, path.rfind(L'\\')));
}

TEST(CppLayer, RecordFieldsByMeaningAreCutAndTerminated) {
    auto full = fullRecord();
    EXPECT_TRUE(zefr::setProduct(*full, L"My application"));
    EXPECT_TRUE(zefr::setVersion(*full, L"2.1.0"));
    EXPECT_STREQ(L"My application", full->text32);
    EXPECT_STREQ(L"2.1.0", zefr::version(*full));

    ZEFR_APPLICATION_INFORMATION_SHORT shortForm = {};
    const std::wstring longVersion(40, L'9');
    // False means the text was cut. Of 40 characters 31 are kept, followed by the terminator, and
    // nothing may spill into the field behind it.
    EXPECT_FALSE(zefr::setVersion(shortForm, longVersion.c_str()));
    EXPECT_EQ(std::wstring(31, L'9'), shortForm.text552);
    // The next field stays as it was.
    EXPECT_EQ(L'\0', shortForm.text2600[0]);
    // Null empties the field and counts as success, since nothing was lost.
    EXPECT_TRUE(zefr::setVersion(shortForm, nullptr));
    EXPECT_STREQ(L"", shortForm.text552);
    EXPECT_STREQ(L"My application", zefr::product(*full));
}

TEST(CppLayer, OptionFlagsAreTheHeadersBits) {
    using zefr::Option;
    const Option options = Option::CrashHandlers | Option::OnDemandDumps | Option::OutliveServer;
    EXPECT_EQ(0x4017u, zefr::bits(options));
    EXPECT_TRUE(zefr::has(options, Option::OnDemandDumps));
    EXPECT_FALSE(zefr::has(options, Option::FullDumps));
    // Removing a combined option clears all its bits: 0x4017 without 0x7 leaves 0x4010.
    EXPECT_EQ(0x4010u, zefr::bits(options & ~Option::CrashHandlers));
}
