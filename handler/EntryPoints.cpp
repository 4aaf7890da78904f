#include "handler/EntryPoints.h"

#include <cstdlib>

#include "handler/AssertionText.h"
#include "handler/CrtHooks.h"
#include "handler/ExceptionHandler.h"
#include "handler/HandlerStack.h"
#include "handler/HandlerThread.h"
#include "handler/MadeUpException.h"
#include "velmor/lumo/CrtDeclarations.h"

// Every entry point runs with the handler stack lock held from entering the
// chain to leaving it, and builds nothing until the dump is written: the
// records and the made-up exception live on the crashing thread's stack, the
// waits and lookups here use no heap. The host's restore callbacks, which
// run first, are the host's affair.
//
// The library's entry points stay installed while a crash is handled, so a
// crash on another thread waits for the lock and then has its own turn. Who
// answers is decided per thread: the first invocation on a thread belongs to
// the top handler; one nested on the thread that is already handling a crash,
// or one on a handler thread, goes to the entry points that were there before
// the handler doing the work.

namespace ZEFR {

namespace {

constexpr DWORD BreakpointCode = 0x80000003;
constexpr DWORD SingleStepCode = 0x80000004;

enum class Entry { Filter, InvalidParameter, PureCall };

bool previousIsTheLibrary(const ExceptionHandler& handler, Entry entry) noexcept LUMO_REQUIRES(HandlerStack::lock()) {
    switch (entry) {
    case Entry::Filter: return handler.previousFilter() == &unhandledExceptionFilter;
    case Entry::InvalidParameter: return handler.previousInvalidParameterHandler() == &invalidParameterHandler;
    case Entry::PureCall: return handler.previousPureCallHandler() == &pureCallHandler;
    }
    return false;
}

// What entering the chain found: the handler that writes the dump, or the
// handler whose previous entry point gets the crash instead (or neither).
struct Invocation {
    ExceptionHandler* handler = nullptr;
    ExceptionHandler* passTo = nullptr;
};

// Takes the lock and finds who answers. A nested invocation belongs to the
// entry points that the handler of the invocation around it replaced: when
// those are the library's own (stacked handlers), the handler below answers,
// as the stack index says; so it does when the invocation comes from such a
// previous entry point calling the library back.
Invocation enterChain(Entry entry) noexcept LUMO_ACQUIRE(HandlerStack::lock()) {
    Invocation invocation;
    invocation.handler = HandlerStack::enter();
    int32_t depth = HandlerStack::index();
    if (depth <= 1) {
        if (invocation.handler) HandlerStack::waitWhileProcessEnds();
        return invocation;
    }
    if (HandlerStack::passingOnAt() == depth - 1) return invocation;
    uint32_t size = HandlerStack::size();
    ExceptionHandler* outer =
        static_cast<uint32_t>(depth - 1) <= size ? HandlerStack::at(size - static_cast<uint32_t>(depth - 1)) : nullptr;
    if (outer && previousIsTheLibrary(*outer, entry)) return invocation;
    invocation.handler = nullptr;
    invocation.passTo = outer;
    return invocation;
}

void leaveChain() noexcept LUMO_RELEASE(HandlerStack::lock()) {
    // Installing all three again keeps a handler of one kind complete: the
    // process has the library's three entry points after any of them ran.
    SetUnhandledExceptionFilter(&unhandledExceptionFilter);
    _set_invalid_parameter_handler(&invalidParameterHandler);
    _set_purecall_handler(&pureCallHandler);
    HandlerStack::leave();
}

// Leaving an invocation that found nobody installs nothing.
void leaveChain(const Invocation& invocation) noexcept LUMO_RELEASE(HandlerStack::lock()) {
    if (invocation.handler || invocation.passTo)
        leaveChain();
    else
        HandlerStack::leave();
}

// Marks this thread's calls into a previous entry point, so that one calling
// the library back is told apart from a new crash.
class PassingOn {
public:
    PassingOn() noexcept LUMO_REQUIRES(HandlerStack::lock()) : saved_(HandlerStack::passingOnAt()) {
        HandlerStack::setPassingOnAt(HandlerStack::index());
    }
    ~PassingOn() LUMO_REQUIRES(HandlerStack::lock()) { HandlerStack::setPassingOnAt(saved_); }
    PassingOn(const PassingOn&) = delete;
    PassingOn& operator=(const PassingOn&) = delete;

private:
    int32_t saved_;
};

LONG callPreviousFilter(const ExceptionHandler& handler, EXCEPTION_POINTERS* exceptionPointers) noexcept
    LUMO_REQUIRES(HandlerStack::lock()) {
    LPTOP_LEVEL_EXCEPTION_FILTER previous = handler.previousFilter();
    if (!previous) return EXCEPTION_CONTINUE_SEARCH;
    PassingOn passing;
    return previous(exceptionPointers);
}

// The previous invalid-parameter handler, or the runtime's own default when
// there was none (what the runtime does with no handler installed).
void callPreviousInvalidParameterHandler(const ExceptionHandler& handler, const wchar_t* expression,
                                         const wchar_t* function, const wchar_t* file, unsigned int line,
                                         uintptr_t reserved) noexcept LUMO_REQUIRES(HandlerStack::lock()) {
    PassingOn passing;
    if (_invalid_parameter_handler previous = handler.previousInvalidParameterHandler())
        previous(expression, function, file, line, reserved);
    else
        _invoke_watson(expression, function, file, line, reserved);
}

// A made-up exception for a runtime error, on the crashing thread's stack:
// its parameters point at the assertion record's expression and file texts
// and carry the line.
struct RuntimeErrorException {
    EXCEPTION_RECORD record = {};
    CONTEXT cpu = {};
    EXCEPTION_POINTERS pointers = {&record, &cpu};

    EXCEPTION_POINTERS* describe(const AssertionInformation& assertion) noexcept {
        record.ExceptionCode = MadeUpExceptionCode;
        record.NumberParameters = 3;
        record.ExceptionInformation[0] = reinterpret_cast<ULONG_PTR>(assertion.expression);
        record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(assertion.file);
        record.ExceptionInformation[2] = assertion.line;
        return &pointers;
    }
};

// A process that died of an invalid parameter or a pure virtual call must
// not report success to whoever watches it.
[[noreturn]] void exitAfterRuntimeError() noexcept { std::exit(static_cast<int>(MadeUpExceptionCode)); }

// The handler whose handler thread this is, or null on any other thread. A
// crash there goes to that handler's previous entry points, never back into
// the library: the requester holds the locks and waits for this thread.
ExceptionHandler* handlerOfThisHandlerThread() noexcept {
    return static_cast<ExceptionHandler*>(HandlerThread::ownerOfThisThread());
}

// The entry points a handler replaced, as its handler thread reads them: the
// requester holds the handler stack lock for it while it waits, so they do
// not change meanwhile. The library's own do not count here, and neither do
// any once this thread is already passing a crash on.
struct PreviousEntryPoints {
    LPTOP_LEVEL_EXCEPTION_FILTER filter = nullptr;
    _invalid_parameter_handler invalidParameter = nullptr;
    _purecall_handler pureCall = nullptr;
};

PreviousEntryPoints previousForHandlerThread(const ExceptionHandler& owner) noexcept LUMO_NO_THREAD_SAFETY_ANALYSIS {
    PreviousEntryPoints previous;
    if (HandlerThread::isPassingOn()) return previous;
    if (owner.previousFilter() != &unhandledExceptionFilter) previous.filter = owner.previousFilter();
    if (owner.previousInvalidParameterHandler() != &invalidParameterHandler)
        previous.invalidParameter = owner.previousInvalidParameterHandler();
    if (owner.previousPureCallHandler() != &pureCallHandler) previous.pureCall = owner.previousPureCallHandler();
    return previous;
}

}  // namespace

LONG WINAPI unhandledExceptionFilter(EXCEPTION_POINTERS* exceptionPointers) {
    if (ExceptionHandler* owner = handlerOfThisHandlerThread()) {
        LPTOP_LEVEL_EXCEPTION_FILTER previous = previousForHandlerThread(*owner).filter;
        if (!previous) return EXCEPTION_CONTINUE_SEARCH;
        HandlerThread::PassingOnScope passing;
        return previous(exceptionPointers);
    }
    Invocation invocation = enterChain(Entry::Filter);
    LONG result = EXCEPTION_CONTINUE_SEARCH;
    if (invocation.passTo) {
        result = callPreviousFilter(*invocation.passTo, exceptionPointers);
        leaveChain(invocation);
        return result;
    }
    ExceptionHandler* handler = invocation.handler;
    if (!handler) {
        leaveChain(invocation);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    DWORD code =
        exceptionPointers && exceptionPointers->ExceptionRecord ? exceptionPointers->ExceptionRecord->ExceptionCode : 0;
    if (code != BreakpointCode && code != SingleStepCode) {
        if (PreDumpCallback preDump = handler->preDumpCallback()) preDump();
        if (handler->writeDumpForCrash(exceptionPointers, nullptr)) {
            // The system ends the process now; a crash on another thread that
            // takes the lock meanwhile must not start a dump it would cut off.
            if (HandlerStack::index() == 1) HandlerStack::markProcessEnding();
            leaveChain(invocation);
            return EXCEPTION_EXECUTE_HANDLER;
        }
    }
    result = callPreviousFilter(*handler, exceptionPointers);
    leaveChain(invocation);
    return result;
}

void __cdecl invalidParameterHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                     unsigned int line, uintptr_t reserved) {
    // Inside the dump machinery, with the requester holding the locks that
    // the runtime's exit might need.
    if (ExceptionHandler* owner = handlerOfThisHandlerThread()) {
        if (_invalid_parameter_handler previous = previousForHandlerThread(*owner).invalidParameter) {
            HandlerThread::PassingOnScope passing;
            previous(expression, function, file, line, reserved);
        }
        TerminateProcess(GetCurrentProcess(), MadeUpExceptionCode);
    }
    Invocation invocation = enterChain(Entry::InvalidParameter);
    if (invocation.passTo) {
        // What the runtime would have done with the previous handler in place.
        callPreviousInvalidParameterHandler(*invocation.passTo, expression, function, file, line, reserved);
        leaveChain(invocation);
        return;
    }
    ExceptionHandler* handler = invocation.handler;
    if (!handler) exitAfterRuntimeError();  // never calls the runtime's report: that would come back here

    AssertionInformation assertion = {};
    copyAssertionText(assertion.expression, expression);
    copyAssertionText(assertion.function, function);
    copyAssertionText(assertion.file, file);
    assertion.line = line;
    assertion.type = ZEFR_ASSERTION_INVALID_PARAMETER;

    RuntimeErrorException madeUp;
    EXCEPTION_POINTERS* exceptionPointers = nullptr;
    // Captured here, in the frame that stays alive while the dump is written.
    if (CaptureContextFunction capture = captureContextFunction()) {
        capture(&madeUp.cpu);
        exceptionPointers = madeUp.describe(assertion);
    }

    if (PreDumpCallback preDump = handler->preDumpCallback()) preDump();
    if (!handler->writeDumpForCrash(exceptionPointers, &assertion))
        callPreviousInvalidParameterHandler(*handler, expression, function, file, line, reserved);
    // Ends the process still inside the chain, holding the lock.
    exitAfterRuntimeError();
}

void __cdecl pureCallHandler() {
    if (ExceptionHandler* owner = handlerOfThisHandlerThread()) {
        if (_purecall_handler previous = previousForHandlerThread(*owner).pureCall) {
            HandlerThread::PassingOnScope passing;
            previous();
        }
        return;  // the runtime ends the process
    }
    Invocation invocation = enterChain(Entry::PureCall);
    if (invocation.passTo) {
        if (_purecall_handler previous = invocation.passTo->previousPureCallHandler()) {
            PassingOn passing;
            previous();
        }
        leaveChain(invocation);
        return;
    }
    ExceptionHandler* handler = invocation.handler;
    if (!handler) {
        leaveChain(invocation);
        return;  // the runtime's own handling runs
    }

    AssertionInformation assertion = {};
    assertion.type = ZEFR_ASSERTION_PURE_VIRTUAL_CALL;

    RuntimeErrorException madeUp;
    EXCEPTION_POINTERS* exceptionPointers = nullptr;
    // Captured here, in the frame that stays alive while the dump is written.
    if (CaptureContextFunction capture = captureContextFunction()) {
        capture(&madeUp.cpu);
        exceptionPointers = madeUp.describe(assertion);
    }

    if (PreDumpCallback preDump = handler->preDumpCallback()) preDump();
    if (!handler->writeDumpForCrash(exceptionPointers, &assertion)) {
        _purecall_handler previous = handler->previousPureCallHandler();
        if (!previous) {
            leaveChain(invocation);
            return;
        }
        PassingOn passing;
        previous();
    }
    exitAfterRuntimeError();
}

bool serverMessageRelay(uint32_t kind, const void* payload) {
    ExceptionHandler* handler = HandlerStack::enter();
    if (handler) {
        if (ServerMessageCallback callback = handler->serverMessageCallback()) callback(kind, payload);
        leaveChain();
    } else {
        HandlerStack::leave();
    }
    return true;
}

}  // namespace ZEFR
