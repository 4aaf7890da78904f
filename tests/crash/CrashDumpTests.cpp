// Crashes of a child host under the library: what the process ends with,
// which host callbacks run in which order on which thread, and the dump left
// in the dump directory.
//
// Wine's minidump writer never asks the writer callback for memory ranges,
// so the range around the instruction pointer cannot reach a dump file here;
// these tests check the exception and the library's streams instead.
#include "tests/stack/DumpedStack.h"
#include "tests/support/HostTest.h"

#include <dbghelp.h>

#include <algorithm>
#include <set>

using namespace zefr_test;

namespace {

using Arguments = std::vector<std::wstring>;

// The first list is taken by value, so the caller's vector stays unchanged and can be reused. The
// order is kept: all of the first list, then all of the second.
Arguments join(Arguments first, const Arguments& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The library's thread-ids stream of a dump the library wrote in this process:
// both ids valid.
void expectThreadIds(const minidump::MinidumpFile& dump, unsigned long writer, unsigned long requesting) {
    // A failed ASSERT leaves only this helper, not the test that called it. It keeps the lines
    // below from reading an empty optional, while the caller goes on with its remaining checks.
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(dump.threadIds->validity, 3u);
    EXPECT_EQ(dump.threadIds->writerThreadId, writer);
    EXPECT_EQ(dump.threadIds->requestingThreadId, requesting);
}

}  // namespace

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class CrashDump : public HostTest {};

// Follows a single crash from the host's event lines into the dump file. The thread ids and the
// dump id that the host printed are the expected values for what the file holds, so neither side
// is checked on its own.
TEST_F(CrashDump, AccessViolationWritesOneDumpOnTheHandlerThread) {
    // Option 0x1 selects the exception filter alone, without the invalid-parameter and pure-call
    // handlers; the EntryPointInstallation cases below pin down these bits.
    HostRun run =
        runHost({L"--options", L"0x1", L"--init", L"app2", L"--callbacks", L"2", L"--crash", L"access-violation"});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    const HostLine* crashing = run.first("crashing");
    const HostLine* filter = run.first("filter");
    const HostLine* crash2 = run.first("crash2");
    // A lookup gives null when the host printed no such line, so the test must stop here before
    // the pointers are used.
    ASSERT_TRUE(crashing && filter && crash2) << run.describe();
    EXPECT_NE(threadOf(filter), threadOf(crashing)) << "the host filter runs on the handler thread";
    // The filter and the crash callback share one thread, which is also the thread expected as the
    // writer of the dump further down.
    EXPECT_EQ(threadOf(crash2), threadOf(filter));
    EXPECT_EQ((*crash2)["code"], "0xc0000005");
    // This line would mean that the host went on past its faulting instruction.
    EXPECT_EQ(run.first("crash-returned"), nullptr);

    std::vector<std::wstring> dumps = dumpFiles();
    ASSERT_EQ(dumps.size(), 1u) << run.describe();
    // The file is named after the id handed to the crash callback, which is how a host can find
    // the file that belongs to a crash.
    EXPECT_EQ(fileStem(dumps[0]), (*crash2)["dump_id"]);
    minidump::MinidumpFile dump = readDump(dumps[0]);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, kAccessViolation);
    // The dump must blame the thread that faulted, although another thread handled the crash.
    EXPECT_EQ(dump.exception->threadId, threadOf(crashing));
    // A write to address 0x10, made by the host's own code.
    ASSERT_EQ(dump.exception->parameters.size(), 2u);
    // For an access violation Windows puts the kind of access in the first parameter (0 for a
    // read, 1 for a write) and the address touched in the second.
    EXPECT_EQ(dump.exception->parameters[0], 1u) << "a write";
    EXPECT_EQ(dump.exception->parameters[1], 0x10u);
    // Module names may carry a full path, so only the ending is compared; "zefr_test_host.exe" has
    // 18 characters. The size test must come first: for a 9-character name such as "ntdll.dll" the
    // unsigned 9 - 18 would wrap around and compare would throw.
    auto host = std::find_if(dump.modules.begin(), dump.modules.end(), [](const minidump::ModuleEntry& module) {
        return module.name.size() >= 18 && module.name.compare(module.name.size() - 18, 18, L"zefr_test_host.exe") == 0;
    });
    ASSERT_NE(host, dump.modules.end()) << "the host's module is listed";
    // The module covers the half-open range from base up to, but not including, base + size. An
    // address inside it shows that the fault was raised by the host's code and not by a system
    // module.
    EXPECT_GE(dump.exception->address, host->base);
    EXPECT_LT(dump.exception->address, host->base + host->size);
    expectThreadIds(dump, threadOf(filter), threadOf(crashing));
    EXPECT_FALSE(dump.assertion.has_value()) << "an exception dump has no assertion stream";
    EXPECT_TRUE(dump.hasStream(ZEFR_STREAM_THREAD_AND_EXCEPTION));
    EXPECT_FALSE(dump.hasStream(ZEFR_STREAM_ASSERTION_INFORMATION));
    // The system's own reader opens it too.
    EXPECT_TRUE(systemReaderFindsStream(dumps[0], ExceptionStream, sizeof(MINIDUMP_EXCEPTION_STREAM)));
    // A thread list begins with a 32-bit count, so four bytes is the least this stream can hold.
    EXPECT_TRUE(systemReaderFindsStream(dumps[0], ThreadListStream, sizeof(ULONG32)));
    // Twelve bytes are three 32-bit values: the validity flags and the two thread ids that
    // expectThreadIds compares.
    EXPECT_TRUE(systemReaderFindsStream(dumps[0], ZEFR_STREAM_THREAD_AND_EXCEPTION, 12));
}

// The requesting thread here is not the one the host started on, so a library that recorded the
// main thread by mistake would fail.
TEST_F(CrashDump, CrashOnASecondThreadNamesThatThread) {
    HostRun run = runHost(
        {L"--options", L"0x1", L"--init", L"app2", L"--callbacks", L"2", L"--crash", L"thread-access-violation"});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    const HostLine* start = run.first("start");
    const HostLine* crashing = run.first("crashing");
    const HostLine* filter = run.first("filter");
    ASSERT_TRUE(start && crashing && filter) << run.describe();
    // Makes sure the crash really took place on another thread; otherwise the id checks below
    // would prove no more than the previous test does.
    EXPECT_NE(threadOf(crashing), threadOf(start));
    std::vector<std::wstring> dumps = dumpFiles();
    ASSERT_EQ(dumps.size(), 1u) << run.describe();
    minidump::MinidumpFile dump = readDump(dumps[0]);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->threadId, threadOf(crashing));
    expectThreadIds(dump, threadOf(filter), threadOf(crashing));
}

TEST_F(CrashDump, StackOverflowOfLargeFramesIsDumpedByTheHandlerThread) {
    // The host overflows with 64 KiB frames: Wine can run the filter for
    // those, not for a deep recursion of small frames.
    HostRun run =
        runHost({L"--options", L"0x1", L"--init", L"app2", L"--callbacks", L"2", L"--crash", L"stack-overflow"});
    EXPECT_EQ(run.exitCode, kStackOverflow) << run.describe();
    const HostLine* crashing = run.first("crashing");
    const HostLine* filter = run.first("filter");
    const HostLine* crash2 = run.first("crash2");
    ASSERT_TRUE(crashing && filter && crash2) << run.describe();
    EXPECT_EQ((*filter)["code"], "0xc00000fd");
    // The overflowing thread has next to no stack left, so the filter and the dump writing need
    // the stack of another thread.
    EXPECT_NE(threadOf(filter), threadOf(crashing));
    std::vector<std::wstring> dumps = dumpFiles();
    ASSERT_EQ(dumps.size(), 1u) << run.describe();
    minidump::MinidumpFile dump = readDump(dumps[0]);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, kStackOverflow);
    // The exception still belongs to the thread that overflowed, not to the one that had room to
    // handle it.
    EXPECT_EQ(dump.exception->threadId, threadOf(crashing));
    expectThreadIds(dump, threadOf(filter), threadOf(crashing));
}

// ---- Invalid parameters and pure virtual calls ----

struct RuntimeCrash {
    // Passed to --crash, and also the source of the test's name, so it has to be unique among the
    // cases.
    const wchar_t* mode;
    // Each case adds its own handler's bit to the filter's 0x1: 0x3 is 0x1 + 0x2 for invalid
    // parameters, 0x5 is 0x1 + 0x4 for pure calls.
    const wchar_t* options;
    uint32_t assertionType;
    const wchar_t* expectedTexts;  // expression, function and file alike
    // Looked for as part of the symbol name of the top stack frame, so renaming that function in
    // the host breaks the case.
    const char* caller;            // the host's function that calls the runtime
};

// GoogleTest finds this overload through the parameter's namespace, so it has to stay beside the
// type. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const RuntimeCrash& value, std::ostream* out) { *out << narrowText(value.mode); }

// Serves the parameterised test and also the plain TEST_F tests below. Those have no parameter, so
// GetParam must not be called in them.
class RuntimeCrashDump : public HostTest, public ::testing::WithParamInterface<RuntimeCrash> {};

// These crashes reach the library through a runtime handler and not through a processor exception,
// so the exception record has to be made up. The test checks that record, the assertion stream
// beside it and the stack the dump leads to.
TEST_P(RuntimeCrashDump, WritesTheAssertionStreamAndEndsWithTheMadeUpCode) {
    const RuntimeCrash& crash = GetParam();
    // Restore callback A is registered to show that this route into the library runs the restore
    // callbacks too, and runs them once.
    HostRun run = runHost({L"--options", crash.options, L"--init", L"app2", L"--callbacks", L"2", L"--restore", L"A",
                           L"--crash", crash.mode});
    // The library ends the process with the code of the exception record it
    // made up, never with 0: an invalid parameter must not look like success.
    EXPECT_EQ(run.exitCode, kNoncontinuableException) << run.describe();
    const HostLine* crashing = run.first("crashing");
    const HostLine* filter = run.first("filter");
    const HostLine* crash2 = run.first("crash2");
    ASSERT_TRUE(crashing && filter && crash2) << run.describe();
    EXPECT_EQ(run.count("restore"), 1u) << run.describe();
    EXPECT_EQ((*crash2)["code"], "0xc0000025");
    EXPECT_EQ((*crash2)["pointers"], "record");

    std::vector<std::wstring> dumps = dumpFiles();
    ASSERT_EQ(dumps.size(), 1u) << run.describe();
    minidump::MinidumpFile dump = readDump(dumps[0]);
    ASSERT_TRUE(dump.assertion.has_value()) << "the assertion stream is missing";
    // The same text is expected three times because the runtime supplies no separate expression,
    // function or file in these cases.
    EXPECT_EQ(dump.assertion->expression, crash.expectedTexts);
    EXPECT_EQ(dump.assertion->function, crash.expectedTexts);
    EXPECT_EQ(dump.assertion->file, crash.expectedTexts);
    EXPECT_EQ(dump.assertion->line, 0u);
    EXPECT_EQ(dump.assertion->type, crash.assertionType);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, kNoncontinuableException);
    EXPECT_EQ(dump.exception->threadId, threadOf(crashing));
    // The size is asserted first because index 2 is read next.
    ASSERT_EQ(dump.exception->parameters.size(), 3u);
    EXPECT_EQ(dump.exception->parameters[2], 0u) << "the third parameter is the line";
    expectThreadIds(dump, threadOf(filter), threadOf(crashing));

    // The exception's address and context are those of the host's code that
    // called the runtime, not of the library's handler or the runtime's
    // report: the stack starts at the caller's call, with its own caller
    // unwound next.
    ASSERT_TRUE(dump.exception->context.has_value());
    // The instruction pointer saved in the context and the address in the record must agree, or a
    // debugger would show the fault in one place and start the stack in another.
    EXPECT_EQ(dump.exception->context->rip, dump.exception->address);
    uint64_t caller = crashing->number("caller");
    // The address lies behind a call inside the function, so it must be greater than the
    // function's start. With a start of 0x1000, the two checks accept 0x1001 to 0x10ff.
    EXPECT_GT(dump.exception->address, caller) << run.describe();
    // The 256-byte window assumes a small calling function; if that function grows in the host,
    // this limit may have to grow as well.
    EXPECT_LT(dump.exception->address, caller + 256) << "not inside the host's " << crash.caller;
    CrashingStack stack = crashingStack(dump);
    // Frames 0 and 1 are both read below, so a shorter stack has to end the test here.
    ASSERT_GE(stack.frames.size(), 2u) << describe(stack);
    EXPECT_EQ(stack.frames[0].module, "zefr_test_host.exe") << describe(stack);
    // A substring search is used so that other text around the function's name in the symbol does
    // not matter.
    EXPECT_NE(stack.frames[0].function.find(crash.caller), std::string::npos) << describe(stack);
    // Reaching the next caller by unwinding shows that the saved registers belong together. A
    // correct instruction pointer with a wrong stack pointer could pass the frame 0 checks and
    // fail here.
    EXPECT_EQ(stack.frames[1].origin, minidump::FrameOrigin::Unwound) << describe(stack);
    EXPECT_NE(stack.frames[1].function.find("crashNamed"), std::string::npos) << describe(stack);
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, RuntimeCrashDump,
    ::testing::Values(
        // The runtime reports these without texts; the record says "(null)".
        RuntimeCrash{L"invalid-parameter", L"0x3", ZEFR_ASSERTION_INVALID_PARAMETER, L"(null)",
                     "passInvalidParameterWithoutDetails"},
        RuntimeCrash{L"invalid-parameter-crt", L"0x3", ZEFR_ASSERTION_INVALID_PARAMETER, L"(null)", "copyFromNull"},
        // The Universal CRT's own _purecall, standing for an MSVC module.
        RuntimeCrash{L"purecall", L"0x5", ZEFR_ASSERTION_PURE_VIRTUAL_CALL, L"", "callPureVirtual"}),
    [](const ::testing::TestParamInfo<RuntimeCrash>& info) {
        std::string name = narrowText(info.param.mode);
        // GoogleTest allows only letters, digits and underscores in these names, so
        // "invalid-parameter-crt" becomes "invalid_parameter_crt".
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// The exit code must not depend on whether a dump was written: a host filter that refuses the dump
// stops the file and the crash callback, but not the end of the process.
TEST_F(RuntimeCrashDump, RefusedDumpOfAnInvalidParameterStillEndsWithTheMadeUpCode) {
    HostRun run = runHost({L"--filter", L"refuse", L"--options", L"0x3", L"--init", L"app2", L"--callbacks", L"2",
                           L"--crash", L"invalid-parameter"});
    EXPECT_EQ(run.exitCode, kNoncontinuableException) << run.describe();
    // Shows that the filter was really asked, so that the missing dump is the result of its
    // refusal.
    EXPECT_NE(run.first("filter"), nullptr);
    EXPECT_EQ(run.first("crash2"), nullptr);
    EXPECT_EQ(run.first("crash-returned"), nullptr) << "the invalid-parameter handler never returns";
    EXPECT_TRUE(findAllFiles(dumpDirectory()).empty());
}

// Unlike the invalid-parameter handler, the pure-call handler comes back to its caller after a
// refusal. The host therefore calls it directly and prints which handlers are installed
// afterwards.
TEST_F(RuntimeCrashDump, PureCallHandlerReturnsWhenTheDumpIsRefusedAndReinstallsTheLibrary) {
    // No pure-call handler was there before the library, so the runtime's
    // own handling is left to run.
    HostRun run = runHost({L"--filter", L"refuse", L"--options", L"0x5", L"--init", L"app2", L"--callbacks", L"2",
                           L"--call-purecall-handler"});
    // Exit code 0 shows that the host ran on to its normal end after the handler returned.
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    const HostLine* init = run.first("init");
    const HostLine* returned = run.first("call-purecall");
    ASSERT_TRUE(init && returned) << run.describe();
    // The state straight after initialising is the baseline; without it the comparison after the
    // call would not show that the handler had been in place before.
    EXPECT_EQ((*init)["current_purecall"], (*init)["library_purecall"]);
    EXPECT_EQ((*returned)["current_purecall"], (*init)["library_purecall"]);
    EXPECT_EQ((*returned)["current_filter"], (*init)["library_filter"]);
    // Option 0x5 lacks the bit 0x2, so the invalid-parameter handler was not chosen at the start.
    // It is nevertheless the library's after the call, because leaving the handler installs all
    // the entry points.
    EXPECT_EQ((*returned)["current_invalid_parameter"], (*init)["library_invalid_parameter"]);
    EXPECT_TRUE(findAllFiles(dumpDirectory()).empty());
}

// ---- Ending the process after the dump (option 0x1000) ----

class TerminateAfterCrash : public HostTest {};

TEST_F(TerminateAfterCrash, EndsWithTheExceptionCodeRightAfterTheCrashCallbacks) {
    // The host calls the library's filter itself: without the option the
    // filter returns and the host goes on; with it nothing after the host's
    // callbacks runs.
    Arguments setup{L"--options", L"0x1001", L"--init", L"app2", L"--callbacks", L"2", L"--additional"};
    // 0x1001 is the filter's 0x1 plus 0x1000 for ending the process. No real fault occurs here:
    // the code is simply handed to the filter, and it has to come back as the exit code.
    HostRun run = runHost(join(setup, {L"--call-filter", L"0xE0001234"}));
    EXPECT_EQ(run.exitCode, 0xE0001234u) << run.describe();
    std::vector<std::string> names = run.eventNames();
    // At least two names are needed, because size() - 2 would wrap around on a shorter list.
    ASSERT_GE(names.size(), 2u) << run.describe();
    EXPECT_EQ(names[names.size() - 2], "crash2") << run.describe();
    // With "additional" as the last event, the host printed neither the filter's result nor its
    // own exit line, so the process ended inside the filter call.
    EXPECT_EQ(names.back(), "additional") << run.describe();
    EXPECT_EQ(dumpFiles().size(), 1u);
}

// The counterpart of the test above: the same arguments except for the 0x1000 bit. It shows that
// the early end comes from that bit and not from calling the filter directly.
TEST_F(TerminateAfterCrash, WithoutTheOptionTheFilterReturnsAndTheHostGoesOn) {
    HostRun run = runHost({L"--options", L"0x1", L"--init", L"app2", L"--callbacks", L"2", L"--additional",
                           L"--call-filter", L"0xE0001234"});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    const HostLine* result = run.first("call-filter");
    ASSERT_NE(result, nullptr) << run.describe();
    EXPECT_EQ((*result)["result"], "1") << "EXCEPTION_EXECUTE_HANDLER after a dump";
    // The exit line appears when the host reaches its normal end, which together with code 0 shows
    // that it went on.
    EXPECT_NE(run.first("exit"), nullptr);
    EXPECT_EQ(dumpFiles().size(), 1u);
}

// The same rule with a real fault and version 1 of the crash callback, whose event is named
// "crash" instead of "crash2".
TEST_F(TerminateAfterCrash, RealAccessViolationEndsWithItsCode) {
    HostRun run = runHost({L"--options", L"0x1001", L"--init", L"app2", L"--callbacks", L"1", L"--additional",
                           L"--crash", L"access-violation"});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    std::vector<std::string> names = run.eventNames();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "crash");
    EXPECT_EQ(names.back(), "additional");
    ASSERT_EQ(dumpFiles().size(), 1u);
    minidump::MinidumpFile dump = readDump(dumpFiles()[0]);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, kAccessViolation);
}

// ---- The filter chain ----

class FilterChain : public HostTest {};

// Everything that could react is set up: a restore callback, the crash callback, and the option to
// end the process. Their absence from the output therefore shows that a breakpoint goes past all
// of them to the filter from before.
TEST_F(FilterChain, BreakpointWritesNoDumpAndGoesToThePreviousFilter) {
    HostRun run = runHost({L"--install-previous-filter", L"--options", L"0x1001", L"--init", L"app2", L"--callbacks",
                           L"2", L"--restore", L"A", L"--crash", L"breakpoint"});
    EXPECT_EQ(run.exitCode, kBreakpoint) << run.describe();
    const HostLine* previous = run.first("previous-filter");
    // This is the positive half of the test. Without it, a host that died before any filter ran
    // could pass the checks for missing events.
    ASSERT_NE(previous, nullptr) << run.describe();
    EXPECT_EQ((*previous)["code"], "0x80000003");
    EXPECT_EQ(run.first("restore"), nullptr) << "no restore callbacks for a breakpoint";
    EXPECT_EQ(run.first("filter"), nullptr);
    EXPECT_EQ(run.first("crash2"), nullptr);
    EXPECT_TRUE(findAllFiles(dumpDirectory()).empty());
}

TEST_F(FilterChain, RefusingHostFilterFallsThroughToThePreviousFilterWithoutAFile) {
    HostRun run = runHost({L"--install-previous-filter", L"--filter", L"refuse", L"--options", L"0x1001", L"--init",
                           L"app2", L"--callbacks", L"2", L"--additional", L"--crash", L"access-violation"});
    // The previous filter answers EXCEPTION_EXECUTE_HANDLER; option 0x1000
    // does not apply because no dump was attempted.
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    const HostLine* init = run.first("init");
    const HostLine* installed = run.first("previous-filter-installed");
    const HostLine* filter = run.first("filter");
    const HostLine* previous = run.first("previous-filter");
    ASSERT_TRUE(init && installed && filter && previous) << run.describe();
    EXPECT_EQ((*previous)["code"], "0xc0000005");
    EXPECT_EQ(run.first("crash2"), nullptr);
    // The additional callback was registered, so its absence means that a refusal skips it
    // together with the crash callback.
    EXPECT_EQ(run.first("additional"), nullptr);
    EXPECT_TRUE(findAllFiles(dumpDirectory()).empty()) << "a refused dump creates no file";
    // While the library's filter runs, the process-wide filter stays the
    // library's: only a crash nested on the handling thread (or on the handler
    // thread) goes to the one from before, a crash on another thread waits.
    EXPECT_EQ((*filter)["current_filter"], (*init)["library_filter"]);
    EXPECT_EQ((*previous)["current_filter"], (*init)["library_filter"]);
}

// Calling the filter directly lets the host survive, so the installed handlers can be compared at
// three moments: after initialising, inside the host filter, and after the filter has returned.
TEST_F(FilterChain, LibrarysHandlersWhileTheFilterRunsAndAfterwards) {
    HostRun run = runHost({L"--install-previous-filter", L"--options", L"0x1", L"--init", L"app2", L"--callbacks", L"2",
                           L"--call-filter", L"0xC0000005"});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    const HostLine* init = run.first("init");
    const HostLine* installed = run.first("previous-filter-installed");
    const HostLine* filter = run.first("filter");
    const HostLine* result = run.first("call-filter");
    ASSERT_TRUE(init && installed && filter && result) << run.describe();
    EXPECT_EQ((*init)["current_filter"], (*init)["library_filter"]) << "initialising installs the filter";
    EXPECT_EQ((*filter)["current_filter"], (*init)["library_filter"]) << "no process-wide swap while it runs";
    // Rules out that the filter from before and the library's filter are the same address, which
    // would make the comparison above meaningless.
    EXPECT_NE((*filter)["current_filter"], (*installed)["address"]);
    EXPECT_EQ((*result)["result"], "1");
    EXPECT_EQ((*result)["current_filter"], (*init)["library_filter"]);
    // Leaving the chain installs all three entry points, whatever the
    // handler installed at first (here only the filter).
    EXPECT_EQ((*result)["current_invalid_parameter"], (*init)["library_invalid_parameter"]);
    EXPECT_EQ((*result)["current_purecall"], (*init)["library_purecall"]);
}

// The earlier filter is installed before the library is initialised, which gives cleanup a known
// address to put back.
TEST_F(FilterChain, CleanupPutsBackTheFilterFromBefore) {
    HostRun run = runHost({L"--install-previous-filter", L"--options", L"0x7", L"--init", L"app2", L"--cleanup"});
    const HostLine* installed = run.first("previous-filter-installed");
    const HostLine* cleanup = run.first("cleanup");
    ASSERT_TRUE(installed && cleanup) << run.describe();
    EXPECT_EQ((*cleanup)["current_filter"], (*installed)["address"]);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.errors.find("out of order"), std::string::npos) << "the only handler is the top one";
}

struct InstalledEntryPoints {
    // Passed to the host as text and also compared with the text the host prints, so it must be
    // spelled the same way: "0x7" and not "0x07".
    const wchar_t* options;
    // The entry points expected to be the library's after initialising, for the bits 0x1, 0x2 and
    // 0x4 in that order.
    bool filter, invalidParameter, purecall;
};

void PrintTo(const InstalledEntryPoints& value, std::ostream* out) { *out << "options " << narrowText(value.options); }

class EntryPointInstallation : public HostTest, public ::testing::WithParamInterface<InstalledEntryPoints> {};

TEST_P(EntryPointInstallation, OnlyTheChosenEntryPointsAreInstalled) {
    HostRun run = runHost({L"--options", GetParam().options, L"--init", L"app2", L"--cleanup"});
    const HostLine* init = run.first("init");
    ASSERT_NE(init, nullptr) << run.describe();
    // A failed initialisation would leave the handlers alone and could look like a correct "not
    // installed" result, so success is required first.
    ASSERT_EQ((*init)["hr"], "0x0");
    const HostLine* start = run.first("start");
    ASSERT_NE(start, nullptr);
    // Comparing two booleans checks both directions. For options 0x2 the filter and the pure-call
    // handler must not be the library's, while the invalid-parameter handler must be.
    EXPECT_EQ((*init)["current_filter"] == (*init)["library_filter"], GetParam().filter);
    EXPECT_EQ((*init)["current_invalid_parameter"] == (*init)["library_invalid_parameter"],
              GetParam().invalidParameter);
    EXPECT_EQ((*init)["current_purecall"] == (*init)["library_purecall"], GetParam().purecall);
    EXPECT_EQ((*init)["options"], narrowText(GetParam().options));
}

// No bit, each bit by itself, and all three together: a bit that installed a neighbouring entry
// point as well would fail one of the single-bit cases.
INSTANTIATE_TEST_SUITE_P(Options, EntryPointInstallation,
                         ::testing::Values(InstalledEntryPoints{L"0x0", false, false, false},
                                           InstalledEntryPoints{L"0x1", true, false, false},
                                           InstalledEntryPoints{L"0x2", false, true, false},
                                           InstalledEntryPoints{L"0x4", false, false, true},
                                           InstalledEntryPoints{L"0x7", true, true, true}),
                         [](const ::testing::TestParamInfo<InstalledEntryPoints>& info) {
                             return "options_" + narrowText(info.param.options);
                         });

// All three entry points are asked for with 0x7, but initialising fails as a whole. A partly
// installed set, such as a filter without an active handler behind it, would show up in the checks
// below.
TEST_F(FilterChain, RequiredServerMissingLeavesTheHandlersFromBefore) {
    HostRun run =
        runHost({L"--install-previous-filter", L"--require-server", L"--options", L"0x7", L"--init", L"app2"});
    const HostLine* installed = run.first("previous-filter-installed");
    const HostLine* init = run.first("init");
    ASSERT_TRUE(installed && init) << run.describe();
    EXPECT_EQ((*init)["hr"], "0x80004002") << "E_NOINTERFACE without a crash server";
    EXPECT_EQ((*init)["options"], "0x0") << "no handler is active";
    EXPECT_EQ((*init)["current_filter"], (*installed)["address"]);
    // Can only be checked as "not the library's", because the host installed no pure-call handler
    // of its own whose address could be compared.
    EXPECT_NE((*init)["current_purecall"], (*init)["library_purecall"]);
    // The failure is reported to the host and does not end it.
    EXPECT_EQ(run.exitCode, 0u);
}

struct Initialisation {
    // Used unchanged as the test's name, so it may contain only letters, digits and underscores.
    const char* name;
    // Covers the steps up to the last initialisation; the test itself adds the callback and the
    // crash.
    std::vector<std::wstring> arguments;
};

void PrintTo(const Initialisation& value, std::ostream* out) { *out << value.name; }

class EveryInitialisation : public HostTest, public ::testing::WithParamInterface<Initialisation> {};

TEST_P(EveryInitialisation, ProtectsTheHost) {
    // The parameter is shared and constant, so the test extends a copy.
    std::vector<std::wstring> arguments = GetParam().arguments;
    arguments.insert(arguments.end(), {L"--callbacks", L"1", L"--crash", L"access-violation"});
    HostRun run = runHost(arguments);
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    const HostLine* init = run.first("init");
    const HostLine* crash = run.first("crash");
    ASSERT_TRUE(init && crash) << run.describe();
    EXPECT_EQ((*init)["hr"], "0x0");
    std::vector<std::wstring> dumps = dumpFiles();
    // Exactly one file also matters for the case that initialises twice: had the first handler
    // stayed active beside the second, one crash could leave two dumps.
    ASSERT_EQ(dumps.size(), 1u) << run.describe();
    EXPECT_EQ(fileStem(dumps[0]), (*crash)["dump_id"]);
}

INSTANTIATE_TEST_SUITE_P(
    Exports, EveryInitialisation,
    ::testing::Values(Initialisation{"application_full_record", {L"--options", L"0x1", L"--init", L"app"}},
                      Initialisation{"application_short_record",
                                     {L"--info", L"short", L"--options", L"0x1", L"--init", L"app"}},
                      Initialisation{"if_needed", {L"--options", L"0x1", L"--init", L"ifneeded"}},
                      Initialisation{"level_zero_replaces_level_one",
                                     {L"--options", L"0x1", L"--init", L"app2", L"--level", L"0", L"--init", L"app2"}}),
    [](const ::testing::TestParamInfo<Initialisation>& info) { return std::string(info.param.name); });

// ---- Dump files ----

class DumpFiles : public HostTest {};

// Calls the filter twice in one process with different codes, so that the two files can be told
// apart by their contents as well as by their names.
TEST_F(DumpFiles, TwoDumpsInARowGoToTwoFiles) {
    HostRun run = runHost({L"--options", L"0x1", L"--init", L"app2", L"--callbacks", L"2", L"--call-filter",
                           L"0xC0000005", L"--call-filter", L"0xC0000006"});
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    std::vector<const HostLine*> callbacks = run.all("crash2");
    std::vector<const HostLine*> results = run.all("call-filter");
    ASSERT_EQ(callbacks.size(), 2u) << run.describe();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ((*results[0])["result"], "1");
    // The second call must succeed like the first, so the handler has to be ready for another dump
    // after it has written one.
    EXPECT_EQ((*results[1])["result"], "1");
    EXPECT_NE((*callbacks[0])["dump_id"], (*callbacks[1])["dump_id"]);

    std::vector<std::wstring> dumps = dumpFiles();
    ASSERT_EQ(dumps.size(), 2u) << run.describe();
    std::set<std::string> stems{fileStem(dumps[0]), fileStem(dumps[1])};
    // Sets are compared because the order in which the files are listed need not be the order in
    // which they were written.
    EXPECT_EQ(stems, (std::set<std::string>{(*callbacks[0])["dump_id"], (*callbacks[1])["dump_id"]}));
    // Both in the handler's own directory: <dump directory>\<identifier>.
    std::wstring handlerDirectory = dumps[0].substr(0, dumps[0].find_last_of(L'\\'));
    // Cutting each path at its last backslash leaves the directory, which has to be the same for
    // both dumps.
    EXPECT_EQ(dumps[1].substr(0, dumps[1].find_last_of(L'\\')), handlerDirectory);
    EXPECT_EQ(handlerDirectory.substr(0, handlerDirectory.find_last_of(L'\\')), dumpDirectory());
    // Of the 37 characters, one is the backslash and 36 are the identifier.
    EXPECT_EQ(handlerDirectory.size() - dumpDirectory().size(), 37u) << "a backslash and the identifier";
    std::set<uint32_t> codes;
    for (const std::wstring& path : dumps) {
        minidump::MinidumpFile dump = readDump(path);
        ASSERT_TRUE(dump.exception.has_value());
        codes.insert(dump.exception->code);
    }
    // Two different codes show that each file holds its own exception and that the second dump did
    // not repeat the first.
    EXPECT_EQ(codes, (std::set<uint32_t>{0xC0000005u, 0xC0000006u}));
}

// ---- Restore callbacks and the order of the host callbacks ----

class HostCallbacks : public HostTest {};

TEST_F(HostCallbacks, UnregisteredRestoreCallbackIsSkipped) {
    // The middle one of three callbacks is removed, so the test would notice if its removal cut
    // off the callback after it or disturbed the order.
    HostRun run =
        runHost({L"--options", L"0x1", L"--init", L"app2", L"--callbacks", L"2", L"--restore", L"A", L"--restore", L"B",
                 L"--restore", L"C", L"--unregister", L"B", L"--crash", L"access-violation"});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    std::vector<std::string> names;
    for (const HostLine* line : run.all("restore")) names.push_back((*line)["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "C"})) << run.describe();
    EXPECT_EQ(dumpFiles().size(), 1u);
}

TEST_F(HostCallbacks, ThrowingRestoreCallbackStopsNeitherTheOthersNorTheDump) {
    // B throws in the middle: A shows that callbacks before it run, and C that the ones after it
    // still do.
    HostRun run = runHost({L"--options", L"0x1", L"--init", L"app2", L"--callbacks", L"2", L"--restore", L"A",
                           L"--restore", L"B:throw", L"--restore", L"C", L"--crash", L"access-violation"});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    std::vector<std::string> names;
    for (const HostLine* line : run.all("restore")) names.push_back((*line)["name"]);
    // B is in the list as well, so it was really called and not passed over.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"})) << run.describe();
    EXPECT_NE(run.first("crash2"), nullptr);
    ASSERT_EQ(dumpFiles().size(), 1u);
    minidump::MinidumpFile dump = readDump(dumpFiles()[0]);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->code, kAccessViolation);
}

// The callback is registered under the first handler, which is then cleaned up before a second one
// is initialised. The registration has to outlive the handler it was made under.
TEST_F(HostCallbacks, RestoreCallbackRegisteredBeforeCleanupRunsUnderTheNextHandler) {
    HostRun run = runHost({L"--options", L"0x1", L"--init", L"app2", L"--restore", L"A", L"--cleanup", L"--init",
                           L"app2", L"--callbacks", L"2", L"--crash", L"access-violation"});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    // A count of one rules out both a registration lost with the first handler and one that was
    // carried over twice.
    EXPECT_EQ(run.count("restore"), 1u) << run.describe();
    EXPECT_EQ(dumpFiles().size(), 1u);
}

struct CallbackOrder {
    const wchar_t* callbacks;
    // The event the host prints for this version of the crash callback: "crash" for 1 and "crash2"
    // for 2.
    const char* crashEvent;
};

void PrintTo(const CallbackOrder& value, std::ostream* out) { *out << "callbacks " << narrowText(value.callbacks); }

class HostCallbackOrder : public HostTest, public ::testing::WithParamInterface<CallbackOrder> {};

TEST_P(HostCallbackOrder, RestoreFilterCrashAdditional) {
    HostRun run = runHost({L"--options", L"0x1", L"--init", L"app2", L"--callbacks", GetParam().callbacks,
                           L"--additional", L"--restore", L"A", L"--crash", L"access-violation"});
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    std::vector<std::string> names = run.eventNames();
    // Events from the setup, such as "init", come before this point and are left out of the
    // comparison.
    auto from = std::find(names.begin(), names.end(), "crashing");
    // Must hold before the next step, since from + 1 is not valid when nothing was found.
    ASSERT_NE(from, names.end()) << run.describe();
    // The whole rest of the list is compared, so an extra or repeated event after the crash fails
    // the test just as a missing one does.
    EXPECT_EQ(std::vector<std::string>(from + 1, names.end()),
              (std::vector<std::string>{"restore", "filter", GetParam().crashEvent, "additional"}))
        << run.describe();
    // Restore callbacks run on the crashing thread before the hand-over; the
    // others on the handler thread.
    const HostLine* crashing = run.first("crashing");
    EXPECT_EQ(threadOf(run.first("restore")), threadOf(crashing));
    EXPECT_NE(threadOf(run.first("filter")), threadOf(crashing));
    EXPECT_EQ(threadOf(run.first(GetParam().crashEvent)), threadOf(run.first("filter")));
    EXPECT_EQ(threadOf(run.first("additional")), threadOf(run.first("filter")));
}

INSTANTIATE_TEST_SUITE_P(Callbacks, HostCallbackOrder,
                         ::testing::Values(CallbackOrder{L"1", "crash"}, CallbackOrder{L"2", "crash2"}),
                         [](const ::testing::TestParamInfo<CallbackOrder>& info) {
                             return std::string("version") + narrowText(info.param.callbacks);
                         });

// ---- A host callback that crashes ----

struct CallbackCrash {
    const char* name;
    // Holds the --init step as well, because the cases differ in what has to be set before and
    // after it.
    std::vector<std::wstring> arguments;
    size_t dumps;  // dumps written before the callback crashed
};

void PrintTo(const CallbackCrash& value, std::ostream* out) { *out << value.name; }

class CrashInsideHostCallback : public HostTest, public ::testing::WithParamInterface<CallbackCrash> {};

// Two faults happen in each run: the one from --crash, and a second inside the host callback that
// handles it. The second must not go back into the library's own handling, where it could wait for
// itself.
TEST_P(CrashInsideHostCallback, GoesToThePreviousFilterAndNeverHangs) {
    // The earlier filter goes first in the list, so that it is already in place when the library
    // is initialised and can take over the second crash.
    Arguments arguments = join({L"--install-previous-filter", L"--options", L"0x1"}, GetParam().arguments);
    arguments = join(arguments, {L"--crash", L"access-violation"});
    HostRun run = runHost(arguments);
    EXPECT_EQ(run.exitCode, kAccessViolation) << run.describe();
    const HostLine* previous = run.first("previous-filter");
    ASSERT_NE(previous, nullptr) << "the second crash reaches the filter from before\n" << run.describe();
    EXPECT_EQ((*previous)["code"], "0xc0000005");
    EXPECT_EQ(dumpFiles().size(), GetParam().dumps) << run.describe();
}

// The dump counts follow from the order of the callbacks. Restore callbacks and the filter run
// before the file is written, so a crash there leaves 0 dumps; the crash callback runs afterwards,
// so 1 dump is already there.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, CrashInsideHostCallback,
    ::testing::Values(
        CallbackCrash{"restore", {L"--init", L"app2", L"--restore", L"A:crash"}, 0},
        CallbackCrash{"filter", {L"--filter", L"crash", L"--init", L"app2", L"--callbacks", L"2"}, 0},
        CallbackCrash{"crash_callback", {L"--crash-callback", L"crash", L"--init", L"app2", L"--callbacks", L"2"}, 1}),
    [](const ::testing::TestParamInfo<CallbackCrash>& info) { return std::string(info.param.name); });
