// Hosts that set the reports' context through the DLL's exports and then
// crash, in-process: the dump carries the record, the context, the
// breadcrumbs and the attachments, read back by the project's reader; a
// crash on one thread while others write, or in the middle of a write,
// leaves every entry whole or out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/context/ContextHostRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "zefrInterface.h"

using namespace zefr_test;

namespace {

// The filter, on-demand dumps, and the end of the process after a crash.
const wchar_t* const CrashAndEnd = L"0x1011";

// Runs zefr_context_host.exe as a child process in the tests on this fixture, and checks the exit
// code, the printed lines and the one dump left below dumps_. The host carries out its arguments
// in order, so --dir and --options must stand before --init, which reads them, and --crash or
// --generate comes last, once the context is set. The last test needs no host: it loads the DLL
// into the test process and compares its exports by name and by ordinal.
class ContextHost : public ::testing::Test {
protected:
    // Must receive dumps from one run only, because readTheOneDump fails unless it finds exactly
    // one. GoogleTest builds a new fixture for each test, so no test sees another's dumps.
    TemporaryDirectory dumps_;
    // Kept apart from dumps_, so the attachment's source cannot be mistaken for the copy beside
    // the dump.
    TemporaryDirectory files_;
};

// The user id is set successfully, but --allow 2 lets only the breadcrumbs through, so the dump
// must carry an empty id.
TEST_F(ContextHost, ACrashDumpCarriesTheRecordTheContextAndTheAttachment) {
    const std::wstring log = files_ / L"host.log";
    writeFileBytes(log, std::vector<uint8_t>{'l', 'o', 'g', '\n'});
    HostRun run = runContextHost({L"--dir",
                                  dumps_.path(),
                                  L"--options",
                                  CrashAndEnd,
                                  L"--short-record",
                                  L"--version",
                                  L"2.0.0-with-a-version-that-needs-more-room",
                                  L"--init",
                                  L"--env",
                                  L"production",
                                  L"--release",
                                  L"zefr_context_host@2.0.0-with-a-version-that-needs-more-room",
                                  L"--user",
                                  L"someone",
                                  L"--tag",
                                  L"region=eu",
                                  L"--tag",
                                  L"gpu=none",
                                  L"--breadcrumb",
                                  L"ui=opened",
                                  L"--breadcrumb",
                                  L"net=lost",
                                  L"--attach",
                                  log,
                                  L"--allow",
                                  L"2",
                                  L"--crash",
                                  L"access-violation"});
    // The process must end with the access violation's own status, not with the host's 0 for a
    // normal end or 2 for a usage mistake.
    ASSERT_EQ(run.exitCode, 0xC0000005u) << run.describe();
    ASSERT_NE(run.first("init"), nullptr) << run.describe();
    EXPECT_EQ((*run.first("init"))["hr"], "0x0");
    // Nine lines come here: environment, release, user, two tags, two breadcrumbs, attachment and
    // allowed.
    for (const HostLine* set : run.all("set")) EXPECT_EQ((*set)["hr"], "0x0") << (*set)["what"];

    ReadDump read = readTheOneDump(dumps_.path());
    ASSERT_FALSE(read.path.empty());
    // ASSERT rather than EXPECT, because the next line dereferences the optional; the same holds
    // for each optional below.
    ASSERT_TRUE(read.dump.exception.has_value());
    EXPECT_EQ(read.dump.exception->code, 0xC0000005u);
    const dumpinfo::ReportStreams& streams = read.streams;
    // The short record widened: its version is cut to 31 characters, the
    // release says it whole.
    ASSERT_TRUE(streams.application.has_value());
    EXPECT_EQ(streams.application->product, L"zefr_context_host");
    // The host copies at most 31 characters into a zeroed field, which keeps a terminator: 6 for
    // "2.0.0-", 20 for "with-a-version-that-" and 5 for "needs".
    EXPECT_EQ(streams.application->version, L"2.0.0-with-a-version-that-needs");
    EXPECT_EQ(streams.application->value16, 0x1234u);
    ASSERT_TRUE(streams.context.has_value());
    EXPECT_EQ(streams.context->environment, L"production");
    EXPECT_EQ(streams.context->release, L"zefr_context_host@2.0.0-with-a-version-that-needs-more-room");
    // Breadcrumbs allowed, the user id not.
    EXPECT_EQ(streams.context->userId, L"");
    EXPECT_EQ(streams.context->flags, static_cast<uint32_t>(ZEFR_CONTEXT_SEND_BREADCRUMBS));
    ASSERT_EQ(streams.context->tags.size(), 2u);
    EXPECT_EQ(streams.context->tags[0].key, L"region");
    EXPECT_EQ(streams.context->tags[0].value, L"eu");
    ASSERT_TRUE(streams.breadcrumbs.has_value());
    ASSERT_EQ(streams.breadcrumbs->size(), 2u);
    EXPECT_EQ((*streams.breadcrumbs)[0].category, L"ui");
    EXPECT_EQ((*streams.breadcrumbs)[1].message, L"lost");
    ASSERT_TRUE(streams.attachments.has_value());
    ASSERT_EQ(streams.attachments->size(), 1u);
    EXPECT_EQ((*streams.attachments)[0].outcome, ZEFR_ATTACHMENT_COPIED);
    EXPECT_EQ((*streams.attachments)[0].size, 4u);
    // The folder is the dump's path without its last four characters, and the copy's name is the
    // attachment's number, a hyphen and the source's file name.
    EXPECT_EQ(readFileBytes(copiesBeside(read.path) + L"\\1-host.log"), (std::vector<uint8_t>{'l', 'o', 'g', '\n'}));
}

// The host starts the crashing thread only after each writer has written 100 times or a minute has
// passed, and the writers never stop, so the dump is taken while they are still writing.
TEST_F(ContextHost, ACrashOnAnotherThreadWhileWritersWriteLeavesEveryEntryWholeOrOut) {
    HostRun run = runContextHost({L"--dir", dumps_.path(), L"--options", CrashAndEnd, L"--init", L"--allow", L"2",
                                  L"--writers", L"6", L"--crash", L"thread"});
    ASSERT_EQ(run.exitCode, 0xC0000005u) << run.describe();
    ASSERT_NE(run.first("writers"), nullptr) << run.describe();
    ReadDump read = readTheOneDump(dumps_.path());
    ASSERT_FALSE(read.path.empty());
    ASSERT_TRUE(read.dump.exception.has_value());
    // The crashing thread prints its own id just before it faults, so the dump must name that
    // thread and not the main thread, which is waiting for it, or a writer.
    EXPECT_EQ(read.dump.exception->threadId, run.first("crashing")->number("thread"));
    ASSERT_TRUE(read.streams.context.has_value());
    // Each writer sets one key of its own, "writer0" to "writer5", so there are at most six tags.
    // Fewer is allowed, as a tag caught in the middle of a write is left out.
    EXPECT_LE(read.streams.context->tags.size(), 6u);
    EXPECT_GE(read.streams.context->tags.size(), 1u);
    // A writer's text tells its own repeat count: 18 % 17 is 1, so 18 is written twice, "18:18:",
    // while 34 is written once, "34:". A mixture such as "34:18:" fails the check.
    for (const dumpinfo::ReportTag& tag : read.streams.context->tags)
        EXPECT_TRUE(isSelfCheckingText(tag.value)) << minidump::toUtf8(tag.value);
    ASSERT_TRUE(read.streams.breadcrumbs.has_value());
    EXPECT_GT(read.streams.breadcrumbs->size(), 32u);
    for (const dumpinfo::ReportBreadcrumb& breadcrumb : *read.streams.breadcrumbs)
        EXPECT_TRUE(isSelfCheckingText(breadcrumb.message)) << minidump::toUtf8(breadcrumb.message);
}

// The host's text is read before the library's turn: the fault is the
// host's own, and the tag it was setting stays as it was before.
TEST_F(ContextHost, ACrashInTheMiddleOfAWriteLeavesTheEntryAsItWas) {
    // The host passes ten characters that end right at a page without access, so reading on for
    // the terminator faults inside zefr_setTag. Both tags are set beforehand, which gives
    // "faulted" an old value to keep.
    HostRun run = runContextHost({L"--dir", dumps_.path(), L"--options", CrashAndEnd, L"--init", L"--tag",
                                  L"faulted=before", L"--tag", L"other=kept", L"--fault-in-write"});
    ASSERT_EQ(run.exitCode, 0xC0000005u) << run.describe();
    // The host prints "survived" only if zefr_setTag returns, so its absence shows that the fault
    // was not swallowed.
    EXPECT_EQ(run.first("survived"), nullptr) << run.describe();
    ReadDump read = readTheOneDump(dumps_.path());
    ASSERT_TRUE(read.streams.context.has_value());
    ASSERT_EQ(read.streams.context->tags.size(), 2u);
    EXPECT_EQ(read.streams.context->tags[0].key, L"faulted");
    EXPECT_EQ(read.streams.context->tags[0].value, L"before");
    EXPECT_EQ(read.streams.context->tags[1].value, L"kept");
}

// Nothing crashes here: the host writes the dump on request, goes on and ends with 0. Without
// --options it uses its default options.
TEST_F(ContextHost, AnOnDemandDumpCarriesTheContextAsItStandsThen) {
    HostRun run = runContextHost({L"--dir", dumps_.path(), L"--init", L"--tag", L"phase=one", L"--allow", L"1",
                                  L"--user", L"u-1", L"--require-consent", L"--consent", L"0x40", L"--generate"});
    ASSERT_EQ(run.exitCode, 0u) << run.describe();
    ASSERT_NE(run.first("generate"), nullptr) << run.describe();
    ReadDump read = readTheOneDump(dumps_.path());
    EXPECT_EQ(minidump::toUtf8(read.path), (*run.first("generate"))["path"]);
    ASSERT_TRUE(read.streams.context.has_value());
    EXPECT_EQ(read.streams.context->userId, L"u-1");
    // An exact comparison, so the breadcrumb bit must be absent: --allow 1 permits the user id
    // alone. The refused consent is recorded in the dump and does not keep it from being written.
    EXPECT_EQ(read.streams.context->flags,
              ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_REFUSED);
    ASSERT_TRUE(read.streams.attachments.has_value());
    // Without attachments the stream is still there, with no entries.
    EXPECT_TRUE(read.streams.attachments->empty());
}

// A host that loads the DLL at run time finds each context export by its
// ordinal as by its name.
TEST(ContextExports, EachIsExportedByNameAndByItsOrdinal) {
    HMODULE library = LoadLibraryW(programBesideThisOne(L"zefrInterface.dll").c_str());
    ASSERT_NE(library, nullptr) << GetLastError();
    const char* const names[] = {"zefr_setTag",         "zefr_removeTag",        "zefr_setEnvironment",
                                 "zefr_setRelease",     "zefr_setUserId",        "zefr_addBreadcrumb",
                                 "zefr_addAttachment",  "zefr_removeAttachment", "zefr_setSendingAllowed",
                                 "zefr_requireConsent", "zefr_setConsent"};
    // The order of the names is part of the check: entry i must have ordinal 20 + i, from
    // zefr_setTag at 20 to zefr_setConsent at 30. A name moved or inserted in the middle shifts
    // those after it.
    for (unsigned i = 0; i < 11; ++i) {
        FARPROC byName = GetProcAddress(library, names[i]);
        EXPECT_NE(byName, nullptr) << names[i];
        // MAKEINTRESOURCEA puts the ordinal where GetProcAddress expects a name pointer; both
        // lookups must give the same address.
        EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(20 + i)), byName) << names[i];
    }
    auto setTag = reinterpret_cast<PFN_zefr_setTag>(reinterpret_cast<void*>(GetProcAddress(library, "zefr_setTag")));
    ASSERT_NE(setTag, nullptr);
    // Calls through the pointer just found, with no initialisation in this test: a null key must
    // come back as an error code, not as a fault.
    EXPECT_EQ(setTag(nullptr, L"v"), E_POINTER);
}

}  // namespace
