/*
 * Exercises the stack of installed crash handlers and the process-wide entry points in front of
 * it: exception filter, invalid parameter, pure call and SIGABRT handlers, and the message relay.
 * Tests mostly call these directly with made-up exception records, so nothing really crashes, and
 * watch which Recorder and which previous filter are reached. Installing a handler saves what the
 * process had and destroying it puts that back, so the order of destruction matters. The fixture
 * restores the hooks after each test and demands an empty stack.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <signal.h>
#include <stdlib.h>

#include "handler/EntryPoints.h"
#include "handler/HandlerStack.h"
#include "handler/Identifier.h"
#include "tests/handler/HandlerFixture.h"
#include "tools/minidump/MinidumpFile.h"

using namespace zefr_test;
using ZEFR::HandlerStack;

namespace {

// What the process had before any handler of a test.
class HandlerChain : public ::testing::Test {
protected:
    // preDumpCalls lives outside the fixture and would carry its count from one test into the next
    // if it were not cleared here.
    void SetUp() override {
        originalFilter_ = currentFilter();
        originalInvalidParameter_ = _get_invalid_parameter_handler();
        originalPureCall_ = _get_purecall_handler();
        preDumpCalls = 0;
    }
    // Runs after the test body, when the handlers it held as locals are gone. The hooks are put
    // back whatever the test did, so one failure does not spread to the tests that follow. A
    // handler left on the stack, or an index that has not returned to 0, fails the test.
    void TearDown() override {
        SetUnhandledExceptionFilter(originalFilter_);
        _set_invalid_parameter_handler(originalInvalidParameter_);
        _set_purecall_handler(originalPureCall_);
        EXPECT_EQ(0u, HandlerStack::size());
        EXPECT_EQ(0, HandlerStack::index());
    }

    TemporaryDirectory directory_;
    Recorder recorder_;
    LPTOP_LEVEL_EXCEPTION_FILTER originalFilter_ = nullptr;
    _invalid_parameter_handler originalInvalidParameter_ = nullptr;
    _purecall_handler originalPureCall_ = nullptr;
};

EXCEPTION_RECORD recordWithCode(DWORD code) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = code;
    return record;
}

// A filter that stands for what the process had before the library.
int previousFilterCalls = 0;
// A filter gets no context argument, so previousFilter() talks to the tests through these globals.
// They keep their values between tests, and a test that relies on one has to set it first.
LPTOP_LEVEL_EXCEPTION_FILTER filterSeenByPrevious = nullptr;
bool previousCallsLibraryAgain = false;
// None of the values defined for a filter, 1, 0 and -1, so an untouched -100 shows that the inner
// call never happened.
LONG libraryAnswerInsidePrevious = -100;
// Again none of the defined filter answers: a 7 coming out of the library's filter can only have
// been passed on from previousFilter().
constexpr LONG PreviousFilterAnswer = 7;

// Notes which filter the process has at this moment and, if told to, enters the library again from
// inside. A test that sets previousCallsLibraryAgain must clear it afterwards, or later tests
// would recurse too.
LONG WINAPI previousFilter(EXCEPTION_POINTERS* exceptionPointers) {
    ++previousFilterCalls;
    filterSeenByPrevious = currentFilter();
    if (previousCallsLibraryAgain) libraryAnswerInsidePrevious = ZEFR::unhandledExceptionFilter(exceptionPointers);
    return PreviousFilterAnswer;
}

uint32_t relayedKind = 0;
const void* relayedPayload = nullptr;
bool recordMessage(uint32_t kind, const void* payload) {
    relayedKind = kind;
    relayedPayload = payload;
    return true;
}

}  // namespace

TEST_F(HandlerChain, DestroyingInConstructionOrderWarnsAndKeepsTheSecond) {
    auto first = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    auto second = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    ASSERT_EQ(2u, HandlerStack::size());
    // second was built when the library's filter was already in place, so the filter it saved is
    // the library's and not the original one.
    EXPECT_EQ(&ZEFR::unhandledExceptionFilter, second->previousFilter());

    testing::internal::CaptureStderr();
    // first is at the bottom of the stack with second above it, so this removal is out of order
    // and earns the warning.
    first.reset();
    EXPECT_EQ("warning: removing crash handler out of order\n", testing::internal::GetCapturedStderr());
    // The first handler's previous filter is back; the second stays stacked.
    EXPECT_EQ(originalFilter_, currentFilter());
    ASSERT_EQ(1u, HandlerStack::size());
    EXPECT_EQ(second.get(), HandlerStack::at(0));

    // Alone on the stack, second is at the top, and its removal is in order although it was built
    // last.
    testing::internal::CaptureStderr();
    second.reset();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(HandlerChain, DestroyingInReverseOrderRestoresEverythingQuietly) {
    int32_t instancesBefore = HandlerStack::instanceCount();
    // 7 asks for all three entry points at once, as the checks below show.
    auto first = makeHandler(directory_.path(), recorder_, 7);
    auto second = makeHandler(directory_.path(), recorder_, 7);
    EXPECT_EQ(instancesBefore + 2, HandlerStack::instanceCount());
    EXPECT_EQ(&ZEFR::unhandledExceptionFilter, currentFilter());
    EXPECT_EQ(&ZEFR::invalidParameterHandler, _get_invalid_parameter_handler());
    EXPECT_EQ(&ZEFR::pureCallHandler, _get_purecall_handler());

    testing::internal::CaptureStderr();
    // The top of the stack goes first. Each removal then finds its own handler on top, and the
    // last one puts back what the process had at the start.
    second.reset();
    first.reset();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(originalFilter_, currentFilter());
    EXPECT_EQ(originalInvalidParameter_, _get_invalid_parameter_handler());
    EXPECT_EQ(originalPureCall_, _get_purecall_handler());
    EXPECT_EQ(instancesBefore, HandlerStack::instanceCount());
}

int hostAbortCalls = 0;
void __cdecl hostAbortHandler(int) { ++hostAbortCalls; }

// SIGABRT is set with the filter, in this module's runtime (the Universal
// CRT), and every destruction puts back what that handler replaced.
TEST_F(HandlerChain, SigabrtHandlersComeBackInStackOrder) {
    // signal() returns the handler it replaces, so one call plants the host's handler and yields
    // the original needed at the end.
    ZEFR::AbortSignalHandler original = signal(SIGABRT, &hostAbortHandler);
    auto first = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    auto second = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    auto onlyInvalidParameter = makeHandler(directory_.path(), recorder_, ZEFR::InstallInvalidParameterHandler);
    EXPECT_EQ(&hostAbortHandler, first->previousAbortHandler());
    EXPECT_EQ(&ZEFR::abortHandler, second->previousAbortHandler());
    EXPECT_EQ(nullptr, onlyInvalidParameter->previousAbortHandler()) << "a handler without the filter sets no SIGABRT";

    onlyInvalidParameter.reset();
    // The current handler can be read only by setting one. Passing the expected handler again
    // makes this a check that changes nothing when it holds.
    EXPECT_EQ(&ZEFR::abortHandler, signal(SIGABRT, &ZEFR::abortHandler));
    second.reset();
    EXPECT_EQ(&ZEFR::abortHandler, signal(SIGABRT, &ZEFR::abortHandler)) << "the first handler's own is back";
    first.reset();
    // Checks for the host's handler and removes it in the same call, so the second half of the
    // test starts from the original.
    EXPECT_EQ(&hostAbortHandler, signal(SIGABRT, original)) << "the host's own is back";

    // Out of order: the first one's destruction puts the host's back at once.
    first = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    second = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    testing::internal::CaptureStderr();
    first.reset();
    // Called only to end the capture; the text of the warning is checked in another test.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(original, signal(SIGABRT, original)) << "what was there before the first handler";
    second.reset();
    // second had saved the library's handler, which first had set, and puts it back although first
    // is long gone. The test therefore sets the original itself, as no handler is left to do it.
    EXPECT_EQ(&ZEFR::abortHandler, signal(SIGABRT, original)) << "what was there before the second handler";
}

// A raise(SIGABRT) that returns (it is no abort) shows what happens when no
// dump is written: each stacked handler is asked in turn, top first, then
// the host's own handler runs, and the library's is in place again.
TEST_F(HandlerChain, RefusedAbortDumpsGoDownTheStackToTheHostsHandler) {
    ZEFR::AbortSignalHandler original = signal(SIGABRT, &hostAbortHandler);
    Recorder below;
    // Both handlers refuse, so no dump ends the search early and the request travels down the
    // whole stack.
    below.filterAnswer = false;
    recorder_.filterAnswer = false;
    auto first = makeHandler(directory_.path(), below, ZEFR::InstallUnhandledExceptionFilter);
    auto second = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    hostAbortCalls = 0;
    preDumpCalls = 0;

    EXPECT_EQ(0, raise(SIGABRT));
    EXPECT_EQ(1, recorder_.filterCalls) << "the top handler is asked first";
    EXPECT_EQ(1, below.filterCalls) << "then the one below, through the top one's previous handler";
    EXPECT_NE(GetCurrentThreadId(), recorder_.filterThread) << "in-process, the handler thread asks";
    // Once for each handler asked, although neither of them writes a dump.
    EXPECT_EQ(2, preDumpCalls);
    EXPECT_EQ(0, recorder_.minidumpCalls + below.minidumpCalls);
    EXPECT_EQ(1, hostAbortCalls) << "the host's handler runs once, last";
    // The C runtime sets a signal back to its default before it calls the handler, so the library
    // must put itself in place again, or a second abort would pass it by.
    EXPECT_EQ(&ZEFR::abortHandler, signal(SIGABRT, &ZEFR::abortHandler)) << "the library's is back in place";
    EXPECT_EQ(0, HandlerStack::index());

    second.reset();
    first.reset();
    EXPECT_EQ(&hostAbortHandler, signal(SIGABRT, original));
}

TEST_F(HandlerChain, HandlerTypesZeroInstallNothing) {
    auto handler = makeHandler(directory_.path(), recorder_, 0);
    // A handler without any type is not even stacked. It can still write dumps when asked
    // directly, as the dump writing tests do.
    EXPECT_EQ(0u, HandlerStack::size());
    EXPECT_EQ(originalFilter_, currentFilter());
    EXPECT_EQ(originalInvalidParameter_, _get_invalid_parameter_handler());
    EXPECT_EQ(originalPureCall_, _get_purecall_handler());
}

TEST_F(HandlerChain, HandlerTypesTwoReplaceOnlyTheInvalidParameterHandler) {
    auto handler = makeHandler(directory_.path(), recorder_, ZEFR::InstallInvalidParameterHandler);
    EXPECT_EQ(originalFilter_, currentFilter());
    EXPECT_EQ(&ZEFR::invalidParameterHandler, _get_invalid_parameter_handler());
    EXPECT_EQ(originalPureCall_, _get_purecall_handler());
    EXPECT_EQ(originalInvalidParameter_, handler->previousInvalidParameterHandler());
    // A hook that was not asked for is neither replaced nor saved, so its previous value stays
    // null.
    EXPECT_EQ(nullptr, handler->previousFilter());
    handler.reset();
    EXPECT_EQ(originalInvalidParameter_, _get_invalid_parameter_handler());
}

TEST_F(HandlerChain, EntryPointsWithoutAnyHandlerDoNothing) {
    ASSERT_EQ(0u, HandlerStack::size());
    EXCEPTION_RECORD record = recordWithCode(EXCEPTION_ACCESS_VIOLATION);
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {&record, &context};
    EXPECT_EQ(EXCEPTION_CONTINUE_SEARCH, ZEFR::unhandledExceptionFilter(&pointers));
    // With nobody to ask, the filter must give its answer without needing the exception record.
    EXPECT_EQ(EXCEPTION_CONTINUE_SEARCH, ZEFR::unhandledExceptionFilter(nullptr));
    ZEFR::pureCallHandler();  // returns, so the runtime's own handling would run
    relayedKind = 0;
    // The relay answers true although there is no handler to take the message, and the payload
    // goes nowhere.
    EXPECT_TRUE(ZEFR::serverMessageRelay(1, &record));
    EXPECT_EQ(0u, relayedKind);
    // Nothing got installed on the way.
    EXPECT_EQ(originalFilter_, currentFilter());
    EXPECT_EQ(originalPureCall_, _get_purecall_handler());
}

TEST_F(HandlerChain, BreakpointGoesToThePreviousFilterWithoutDump) {
    // Set before the handler is built, so that the handler saves previousFilter() as the one to
    // fall back on.
    SetUnhandledExceptionFilter(&previousFilter);
    auto handler = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    previousFilterCalls = 0;
    // These are EXCEPTION_BREAKPOINT and EXCEPTION_SINGLE_STEP, which belong to debuggers. They
    // must be passed on before the pre-dump callback or the handler's filter is called, which the
    // zero counts below confirm.
    for (DWORD code : {DWORD(0x80000003), DWORD(0x80000004)}) {
        EXCEPTION_RECORD record = recordWithCode(code);
        CONTEXT context = {};
        EXCEPTION_POINTERS pointers = {&record, &context};
        EXPECT_EQ(PreviousFilterAnswer, ZEFR::unhandledExceptionFilter(&pointers));
    }
    EXPECT_EQ(2, previousFilterCalls);
    EXPECT_EQ(0, preDumpCalls);
    EXPECT_EQ(0, recorder_.filterCalls);
    EXPECT_EQ(0, recorder_.minidumpCalls);
    EXPECT_EQ(0, countEntries(directory_.path()));
}

TEST_F(HandlerChain, CrashIsDumpedOnTheHandlerThread) {
    SetUnhandledExceptionFilter(&previousFilter);
    auto handler = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    // Read now, because a successful dump moves the handler on to another name.
    std::wstring dumpFile = str(handler->nextDumpPath());
    previousFilterCalls = 0;
    EXCEPTION_RECORD record = recordWithCode(EXCEPTION_ACCESS_VIOLATION);
    CONTEXT context = {};
    // The dump stores this context with the exception, so the test takes the thread's real
    // registers instead of zeros.
    RtlCaptureContext(&context);
    EXCEPTION_POINTERS pointers = {&record, &context};

    // EXCEPTION_EXECUTE_HANDLER says that the crash has been dealt with, and so the previous
    // filter is not asked any more.
    EXPECT_EQ(EXCEPTION_EXECUTE_HANDLER, ZEFR::unhandledExceptionFilter(&pointers));
    EXPECT_EQ(1, preDumpCalls);
    EXPECT_EQ(0, previousFilterCalls);
    ASSERT_EQ(1, recorder_.minidumpCalls);
    EXPECT_TRUE(recorder_.lastSucceeded);
    EXPECT_NE(GetCurrentThreadId(), recorder_.minidumpThread);
    EXPECT_NE(GetCurrentThreadId(), recorder_.filterThread);
    EXPECT_EQ(&pointers, recorder_.lastExceptionPointers);
    minidump::MinidumpFile dump = minidump::readMinidumpFile(dumpFile);
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, dump.exception->code);
    // The handler thread writes the file, but the exception has to be put down to the thread that
    // crashed, here the one running the test.
    EXPECT_EQ(GetCurrentThreadId(), dump.exception->threadId);
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(GetCurrentThreadId(), dump.threadIds->requestingThreadId);
    EXPECT_EQ(recorder_.minidumpThread, dump.threadIds->writerThreadId);
    EXPECT_FALSE(dump.hasStream(minidump::AssertionStreamType));
    EXPECT_EQ(&ZEFR::unhandledExceptionFilter, currentFilter());
}

TEST_F(HandlerChain, RefusingFilterFallsThroughToThePreviousFilter) {
    SetUnhandledExceptionFilter(&previousFilter);
    auto handler = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    recorder_.filterAnswer = false;
    previousFilterCalls = 0;
    filterSeenByPrevious = nullptr;
    EXCEPTION_RECORD record = recordWithCode(EXCEPTION_ACCESS_VIOLATION);
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {&record, &context};

    // No dump was written, so the library hands the crash to the previous filter and returns that
    // filter's 7 as its own answer.
    EXPECT_EQ(PreviousFilterAnswer, ZEFR::unhandledExceptionFilter(&pointers));
    EXPECT_EQ(1, recorder_.filterCalls);
    EXPECT_NE(GetCurrentThreadId(), recorder_.filterThread);
    EXPECT_EQ(0, recorder_.minidumpCalls);
    EXPECT_EQ(1, previousFilterCalls);
    // The library's filter stays the process's while the crash is handled, so
    // that a crash on another thread waits for its turn instead of going past.
    EXPECT_EQ(&ZEFR::unhandledExceptionFilter, filterSeenByPrevious);
    EXPECT_EQ(&ZEFR::unhandledExceptionFilter, currentFilter());
    EXPECT_EQ(0, countEntries(directory_.path()));
}

TEST_F(HandlerChain, NestedInvocationBeyondTheStackedHandlersIsPassedOn) {
    SetUnhandledExceptionFilter(&previousFilter);
    auto handler = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    recorder_.filterAnswer = false;
    previousCallsLibraryAgain = true;
    libraryAnswerInsidePrevious = -100;
    previousFilterCalls = 0;
    EXCEPTION_RECORD record = recordWithCode(EXCEPTION_ACCESS_VIOLATION);
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {&record, &context};

    // One handler is stacked. The outer call asks it, is refused and calls previousFilter(), which
    // enters the library again. That inner call finds no handler left, answers
    // EXCEPTION_CONTINUE_SEARCH and asks nobody a second time. Without this limit the library and
    // the previous filter would call each other without end.
    EXPECT_EQ(PreviousFilterAnswer, ZEFR::unhandledExceptionFilter(&pointers));
    previousCallsLibraryAgain = false;
    EXPECT_EQ(EXCEPTION_CONTINUE_SEARCH, libraryAnswerInsidePrevious);
    EXPECT_EQ(1, previousFilterCalls);
    EXPECT_EQ(1, recorder_.filterCalls);
    EXPECT_EQ(&ZEFR::unhandledExceptionFilter, currentFilter());
}

TEST_F(HandlerChain, FilterOnlyHandlerLeavesAllThreeEntryPointsInstalled) {
    auto handler = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter);
    EXPECT_EQ(originalInvalidParameter_, _get_invalid_parameter_handler());
    EXCEPTION_RECORD record = recordWithCode(0x80000003);
    EXCEPTION_POINTERS pointers = {&record, nullptr};
    // Only the filter was asked for, yet one pass through it, even for a breakpoint that is not
    // dumped, ends with all three entry points set. TearDown puts the originals back whatever the
    // handler's destructor does.
    ZEFR::unhandledExceptionFilter(&pointers);
    EXPECT_EQ(&ZEFR::invalidParameterHandler, _get_invalid_parameter_handler());
    EXPECT_EQ(&ZEFR::pureCallHandler, _get_purecall_handler());
}

TEST_F(HandlerChain, FailedPureCallDumpWithoutPreviousHandlerReturnsToTheRuntime) {
    // Cleared first, so that the handler saves no previous pure call handler and has none to turn
    // to when the dump is refused. The entry point then has to return; that the test goes on is
    // part of the check.
    _set_purecall_handler(nullptr);
    auto handler = makeHandler(directory_.path(), recorder_, ZEFR::InstallPureCallHandler);
    recorder_.filterAnswer = false;
    ZEFR::pureCallHandler();
    EXPECT_EQ(1, preDumpCalls);
    EXPECT_EQ(1, recorder_.filterCalls);
    EXPECT_EQ(&ZEFR::pureCallHandler, _get_purecall_handler());
    // This handler did not ask for the filter, but going through one entry point installs the
    // others, as in the test above.
    EXPECT_EQ(&ZEFR::unhandledExceptionFilter, currentFilter());
}

TEST_F(HandlerChain, RelayBringsMessagesToTheStackedHandler) {
    auto handler = makeHandler(directory_.path(), recorder_, ZEFR::InstallUnhandledExceptionFilter, &recordMessage);
    int payload = 5;
    relayedKind = 0;
    EXPECT_TRUE(ZEFR::serverMessageRelay(1, &payload));
    EXPECT_EQ(1u, relayedKind);
    // The same address, so the relay passes the payload on without copying it.
    EXPECT_EQ(&payload, relayedPayload);
    EXPECT_EQ(0, HandlerStack::index());
}

namespace {
// Stands for a crash on the handler thread that reaches the library's filter,
// as it does during an on-demand dump (the chain is not entered then).
LONG answerOnHandlerThread = -1;
// Runs on the handler thread, in the middle of a request. It keeps the answer of the library's
// filter for the test and then refuses, so that the request ends without a dump.
bool filterReachingTheLibraryFilter(void*, EXCEPTION_POINTERS*, const ZEFR::AssertionInformation*) {
    EXCEPTION_RECORD record = recordWithCode(EXCEPTION_ACCESS_VIOLATION);
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {&record, &context};
    answerOnHandlerThread = ZEFR::unhandledExceptionFilter(&pointers);
    return false;
}
}  // namespace

TEST_F(HandlerChain, CrashOnTheHandlerThreadDuringARequestNeverWaitsForTheLock) {
    auto handler = std::make_unique<ZEFR::ExceptionHandlerEx>(
        velmor::lumo::String(directory_.path().c_str()), &filterReachingTheLibraryFilter, &recordMinidump, nullptr,
        &countPreDump, &recorder_, ZEFR::InstallUnhandledExceptionFilter, ZEFR::NormalDumpType, nullptr);
    // -1 differs from the expected EXCEPTION_CONTINUE_SEARCH, which is 0, so the check below fails
    // if the filter was never reached.
    answerOnHandlerThread = -1;
    {
        // The requester holds the lock, as an on-demand dump does.
        ZEFR::ProcessLock::Guard guard(HandlerStack::lock());
        // This thread holds the lock and waits for the handler thread, which meanwhile enters the
        // library's filter. If that filter waited for the lock, each thread would wait for the
        // other for ever. It must answer without the lock, and before the pre-dump callback or the
        // writer is called.
        EXPECT_FALSE(handler->writeDumpOnHandlerThread(dumpRequest(0, nullptr, nullptr)));
    }
    EXPECT_EQ(EXCEPTION_CONTINUE_SEARCH, answerOnHandlerThread);
    EXPECT_EQ(0, preDumpCalls);
    EXPECT_EQ(0, recorder_.minidumpCalls);
}
