#include "handler/EntryPoints.h"

#include <cstdlib>

#include "handler/AssertionText.h"
#include "handler/CrtHooks.h"
#include "handler/ExceptionHandler.h"
#include "handler/HandlerStack.h"
#include "handler/HandlerThread.h"
#include "handler/MadeUpException.h"
#include "velmor/lumo/CrtDeclarations.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

// Every entry point runs with the handler stack lock held from entering the
// chain to leaving it, and builds nothing until the dump is written: the
// records and the made-up exception live on the crashing thread's stack, the
// waits and lookups here use no heap. The host's restore callbacks, which
// run first, are the host's affair.
//
// The library's entry points stay installed while a crash is handled (the
// SIGABRT handler, which the runtime takes away before calling it, puts
// itself back first), so a crash on another thread waits for the lock and
// then has its own turn. Who
// answers is decided per thread: the first invocation on a thread belongs to
// the top handler; one nested on the thread that is already handling a crash,
// or one on a handler thread, goes to the entry points that were there before
// the handler doing the work.
//
// A stack overflow is taken first by a vectored exception handler, before
// the system searches the thread's frames for a handler and calls the
// filter: that search calls the handler of every frame that has one (a C++
// frame with objects to destroy, such as a main function holding the
// protection guard), each on what stack the overflow left, and under Wine
// it meets its own overflow check there; the filter then ran too late to
// dump the thread with its stack, or never. A host that catches its own
// overflows says so, and its overflows take the usual way. The crashing
// thread itself only hands the crash over and waits: the handler thread
// writes the dump in-process, or beside a server the server request thread
// sends the request on its behalf (sent from the crashing thread, it met
// the end of the stack there).

namespace ZEFR {

namespace {

constexpr DWORD BreakpointCode = 0x80000003;
constexpr DWORD SingleStepCode = 0x80000004;
constexpr DWORD StackOverflowCode = 0xC00000FD;

enum class Entry { Filter, InvalidParameter, PureCall, Abort };

// Which runtime called a hook: one of those the handlers set their hooks in,
// or a runtime linked statically into the host.
struct Caller {
    bool libraryRuntime;
    CrtRuntime runtime;
};

constexpr Caller FromUniversalCrt = {true, CrtRuntime::Universal};
constexpr Caller FromMsvcrt = {true, CrtRuntime::Msvcrt};
constexpr Caller FromHostRuntime = {false, CrtRuntime::Universal};

bool previousIsTheLibrary(const ExceptionHandler& handler, Entry entry, Caller caller) noexcept
    LUMO_REQUIRES(HandlerStack::lock()) {
    CrtRuntime runtime = caller.runtime;
    switch (entry) {
    case Entry::Filter: return handler.previousFilter() == &unhandledExceptionFilter;
    case Entry::InvalidParameter:
        return handler.previousInvalidParameterHandler(runtime) == libraryInvalidParameterHandler(runtime);
    case Entry::PureCall: return handler.previousPureCallHandler(runtime) == libraryPureCallHandler(runtime);
    case Entry::Abort:
        return caller.libraryRuntime && handler.previousAbortHandler(runtime) == libraryAbortHandler(runtime);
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
Invocation enterChain(Entry entry, Caller caller = FromUniversalCrt) noexcept LUMO_ACQUIRE(HandlerStack::lock()) {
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
    if (outer && previousIsTheLibrary(*outer, entry, caller)) return invocation;
    invocation.handler = nullptr;
    invocation.passTo = outer;
    return invocation;
}

// Installing all three again keeps a handler of one kind complete: the
// process has the library's three entry points after any of them ran, in
// every runtime the handler set hooks in. SIGABRT is left to the abort entry
// point, which puts its own back.
void leaveChain(const ExceptionHandler& handler) noexcept LUMO_RELEASE(HandlerStack::lock()) {
    SetUnhandledExceptionFilter(&unhandledExceptionFilter);
    for (uint32_t i = 0; i < CrtRuntimeCount; ++i) {
        CrtRuntime runtime = static_cast<CrtRuntime>(i);
        const CrtHookSetters& setters = handler.runtimes().setters(runtime);
        if (setters.setInvalidParameterHandler)
            setters.setInvalidParameterHandler(libraryInvalidParameterHandler(runtime));
        if (setters.setPurecallHandler) setters.setPurecallHandler(libraryPureCallHandler(runtime));
    }
    HandlerStack::leave();
}

// Leaving an invocation that found nobody installs nothing.
void leaveChain(const Invocation& invocation) noexcept LUMO_RELEASE(HandlerStack::lock()) {
    if (const ExceptionHandler* handler = invocation.handler ? invocation.handler : invocation.passTo)
        leaveChain(*handler);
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
// msvcrt.dll's default is to return the error to the caller, which the
// library's exit then overrides.
void callPreviousInvalidParameterHandler(const ExceptionHandler& handler, CrtRuntime runtime, const wchar_t* expression,
                                         const wchar_t* function, const wchar_t* file, unsigned int line,
                                         uintptr_t reserved) noexcept LUMO_REQUIRES(HandlerStack::lock()) {
    PassingOn passing;
    if (_invalid_parameter_handler previous = handler.previousInvalidParameterHandler(runtime))
        previous(expression, function, file, line, reserved);
    else if (runtime == CrtRuntime::Universal)
        _invoke_watson(expression, function, file, line, reserved);
}

// The SIGABRT handler that the host had in that runtime before the library.
void callPreviousAbortHandler(const ExceptionHandler& handler, Caller caller, int signalNumber) noexcept
    LUMO_REQUIRES(HandlerStack::lock()) {
    if (!caller.libraryRuntime) return;
    AbortSignalHandler previous = handler.previousAbortHandler(caller.runtime);
    if (!isCallableSignalHandler(previous)) return;
    PassingOn passing;
    previous(signalNumber);
}

// A made-up exception for a runtime error, on the crashing thread's stack:
// its parameters point at the assertion record's expression and file texts
// and carry the line; its address is where the context stands.
struct RuntimeErrorException {
    EXCEPTION_RECORD record = {};
    CONTEXT cpu = {};
    EXCEPTION_POINTERS pointers = {&record, &cpu};

    EXCEPTION_POINTERS* describe(const AssertionInformation& assertion) noexcept {
        record.ExceptionCode = MadeUpExceptionCode;
        record.ExceptionAddress = reinterpret_cast<void*>(cpu.Rip);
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
    AbortSignalHandler abort = nullptr;
};

PreviousEntryPoints previousForHandlerThread(const ExceptionHandler& owner,
                                             Caller caller = FromUniversalCrt) noexcept LUMO_NO_THREAD_SAFETY_ANALYSIS {
    PreviousEntryPoints previous;
    if (HandlerThread::isPassingOn()) return previous;
    CrtRuntime runtime = caller.runtime;
    if (owner.previousFilter() != &unhandledExceptionFilter) previous.filter = owner.previousFilter();
    if (owner.previousInvalidParameterHandler(runtime) != libraryInvalidParameterHandler(runtime))
        previous.invalidParameter = owner.previousInvalidParameterHandler(runtime);
    if (owner.previousPureCallHandler(runtime) != libraryPureCallHandler(runtime))
        previous.pureCall = owner.previousPureCallHandler(runtime);
    AbortSignalHandler abort = owner.previousAbortHandler(runtime);
    if (caller.libraryRuntime && abort != libraryAbortHandler(runtime) && isCallableSignalHandler(abort))
        previous.abort = abort;
    return previous;
}

// The made-up exception of an abort, on the aborting thread's stack: the
// thread's context where the runtime called the SIGABRT handler, and that
// address.
struct AbortException {
    EXCEPTION_RECORD record = {};
    CONTEXT cpu = {};
    EXCEPTION_POINTERS pointers = {&record, &cpu};
};

// Moves a context captured in this module to the code that called the
// runtime: out of the library's frames, then out of those of the runtime
// that called the hook (ucrtbase.dll or msvcrt.dll; a runtime linked into
// the host is part of the host's image and stays). Allocates nothing.
void moveToTheRuntimesCaller(CONTEXT& context, Caller caller) noexcept {
    unwindOutOfImage(context, libraryImageBase());
    if (caller.libraryRuntime) unwindOutOfImage(context, CrtRuntimes::imageSeen(caller.runtime));
}

// An invalid parameter reported by the runtime.
void handleInvalidParameter(Caller caller, const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                            unsigned int line, uintptr_t reserved) noexcept {
    // Inside the dump machinery, with the requester holding the locks that
    // the runtime's exit might need.
    if (ExceptionHandler* owner = handlerOfThisHandlerThread()) {
        if (_invalid_parameter_handler previous = previousForHandlerThread(*owner, caller).invalidParameter) {
            HandlerThread::PassingOnScope passing;
            previous(expression, function, file, line, reserved);
        }
        TerminateProcess(GetCurrentProcess(), MadeUpExceptionCode);
    }
    Invocation invocation = enterChain(Entry::InvalidParameter, caller);
    if (invocation.passTo) {
        // What the runtime would have done with the previous handler in place.
        callPreviousInvalidParameterHandler(*invocation.passTo, caller.runtime, expression, function, file, line,
                                            reserved);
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
    // Captured here, in the frame that stays alive while the dump is written,
    // then moved to the code that called the runtime, which the dump is
    // about.
    if (CaptureContextFunction capture = captureContextFunction()) {
        capture(&madeUp.cpu);
        moveToTheRuntimesCaller(madeUp.cpu, caller);
        exceptionPointers = madeUp.describe(assertion);
    }

    if (PreDumpCallback preDump = handler->preDumpCallback()) preDump();
    if (!handler->writeDumpForCrash(exceptionPointers, &assertion))
        callPreviousInvalidParameterHandler(*handler, caller.runtime, expression, function, file, line, reserved);
    // Ends the process still inside the chain, holding the lock.
    exitAfterRuntimeError();
}

void handlePureCall(Caller caller) noexcept {
    if (ExceptionHandler* owner = handlerOfThisHandlerThread()) {
        if (_purecall_handler previous = previousForHandlerThread(*owner, caller).pureCall) {
            HandlerThread::PassingOnScope passing;
            previous();
        }
        return;  // the runtime ends the process
    }
    Invocation invocation = enterChain(Entry::PureCall, caller);
    if (invocation.passTo) {
        if (_purecall_handler previous = invocation.passTo->previousPureCallHandler(caller.runtime)) {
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
    // Captured here, in the frame that stays alive while the dump is written,
    // then moved to the code that called the runtime, which the dump is
    // about.
    if (CaptureContextFunction capture = captureContextFunction()) {
        capture(&madeUp.cpu);
        moveToTheRuntimesCaller(madeUp.cpu, caller);
        exceptionPointers = madeUp.describe(assertion);
    }

    if (PreDumpCallback preDump = handler->preDumpCallback()) preDump();
    if (!handler->writeDumpForCrash(exceptionPointers, &assertion)) {
        _purecall_handler previous = handler->previousPureCallHandler(caller.runtime);
        if (!previous) {
            leaveChain(invocation);
            return;
        }
        PassingOn passing;
        previous();
    }
    exitAfterRuntimeError();
}

// The runtime's setter of the SIGABRT handler. Universal CRT: this module's
// own. msvcrt.dll: the one that a handler found there; msvcrt.dll calling
// this entry point shows that it is still loaded.
CrtHookSetters::SignalSetter signalSetterOf(Caller caller) noexcept {
    if (!caller.libraryRuntime) return nullptr;
    return CrtRuntimes::signalSetterSeen(caller.runtime);
}

// SIGABRT raised by a runtime (abort(), assert, std::terminate). The runtime
// has put SIG_DFL in place before calling; when this returns, it ends the
// process as it would have (or, for a raise() that is no abort, goes on).
void handleAbort(Caller caller, int signalNumber) noexcept {
    // Back in place at once, over the SIG_DFL that the runtime left: an
    // abort on another thread meanwhile then waits for its turn here instead
    // of ending the process under this dump. A handler that someone else put
    // there meanwhile stays. signal() takes only the runtime's own signal
    // lock, which raise() let go of before calling here.
    if (CrtHookSetters::SignalSetter setSignal = signalSetterOf(caller)) {
        AbortSignalHandler replaced = setSignal(SIGABRT, libraryAbortHandler(caller.runtime));
        if (replaced != SIG_DFL && replaced != SIG_ERR) setSignal(SIGABRT, replaced);
    }

    if (ExceptionHandler* owner = handlerOfThisHandlerThread()) {
        if (AbortSignalHandler previous = previousForHandlerThread(*owner, caller).abort) {
            HandlerThread::PassingOnScope passing;
            previous(signalNumber);
        }
        return;
    }
    Invocation invocation = enterChain(Entry::Abort, caller);
    if (invocation.passTo) {
        callPreviousAbortHandler(*invocation.passTo, caller, signalNumber);
        leaveChain(invocation);
        return;
    }
    ExceptionHandler* handler = invocation.handler;
    if (!handler) {
        leaveChain(invocation);
        return;
    }

    // Captured in this frame, which stays alive while the dump is written,
    // then unwound to the runtime's raise.
    AbortException madeUp;
    EXCEPTION_POINTERS* exceptionPointers = nullptr;
    if (CaptureContextFunction capture = captureContextFunction()) {
        capture(&madeUp.cpu);
        unwindOutOfImage(madeUp.cpu, libraryImageBase());
        madeUp.record.ExceptionCode = AbortExceptionCode;
        madeUp.record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
        madeUp.record.ExceptionAddress = reinterpret_cast<void*>(madeUp.cpu.Rip);
        exceptionPointers = &madeUp.pointers;
    }

    if (PreDumpCallback preDump = handler->preDumpCallback()) preDump();
    // With option 0x1000 the minidump callback ends the process in here.
    if (handler->writeDumpForCrash(exceptionPointers, nullptr)) {
        // The runtime ends the process after the host's handler: a crash on
        // another thread must not start a dump that it would cut off, and
        // the runtime's fast-fail after it must not be dumped again.
        if (HandlerStack::index() == 1) HandlerStack::markProcessEnding();
        handler->markCrashDumped();
    }
    callPreviousAbortHandler(*handler, caller, signalNumber);
    leaveChain(invocation);
}

// The thread whose stack overflow the first-chance handler offered to the
// handler without a dump (refused by the host's filter, or failed): the
// filter, reached afterwards on that thread, passes it straight on.
uint32_t overflowOfferedOnThread LUMO_GUARDED_BY(HandlerStack::lock()) = 0;

// Whether the first-chance handler takes this stack overflow: the first
// invocation on this thread, for a handler that installed the filter, whose
// host does not catch its own overflows and which has a thread with stack
// to write or request the dump (without its server request thread, beside
// a server the filter takes it).
bool takesStackOverflowFirst(const Invocation& invocation) noexcept LUMO_REQUIRES(HandlerStack::lock()) {
    if (!invocation.handler || HandlerStack::index() != 1 || !invocation.handler->dumpsStackOverflowsFirst())
        return false;
    uint32_t types = invocation.handler->handlerTypes();
    return (types & InstallUnhandledExceptionFilter) != 0 && (types & LeaveStackOverflowsToHost) == 0;
}

}  // namespace

LONG WINAPI firstChanceExceptionHandler(EXCEPTION_POINTERS* exceptionPointers) {
    // Every exception of the process passes here: anything but a stack
    // overflow leaves at once, touching nothing.
    if (!exceptionPointers || !exceptionPointers->ExceptionRecord ||
        exceptionPointers->ExceptionRecord->ExceptionCode != StackOverflowCode)
        return EXCEPTION_CONTINUE_SEARCH;
    // The requester holds the locks and waits for this thread; the filter
    // passes such a crash on.
    if (handlerOfThisHandlerThread()) return EXCEPTION_CONTINUE_SEARCH;
    Invocation invocation = enterChain(Entry::Filter);
    if (!takesStackOverflowFirst(invocation)) {
        HandlerStack::leave();  // nothing was changed, so nothing to put back
        return EXCEPTION_CONTINUE_SEARCH;
    }
    ExceptionHandler* handler = invocation.handler;
    overflowOfferedOnThread = 0;
    // The mode holds while the lock is held.
    bool besideServer = handler->hasServerClient();
    if (PreDumpCallback preDump = handler->preDumpCallback()) preDump();
    // The thread cannot go on, and the system may lack the stack to end the
    // process itself. Beside a server the process ends whatever the
    // request's outcome: passed on, the overflow would meet the end of the
    // stack in the search for handlers, as the request did.
    if (handler->writeDumpForStackOverflow(exceptionPointers) || besideServer)
        TerminateProcess(GetCurrentProcess(), StackOverflowCode);
    overflowOfferedOnThread = GetCurrentThreadId();
    leaveChain(invocation);
    return EXCEPTION_CONTINUE_SEARCH;
}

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
    // Offered once already, by the first-chance handler.
    bool offered = code == StackOverflowCode && overflowOfferedOnThread == GetCurrentThreadId();
    if (offered) overflowOfferedOnThread = 0;
    if (code != BreakpointCode && code != SingleStepCode && !offered) {
        if (PreDumpCallback preDump = handler->preDumpCallback()) preDump();
        if (handler->writeDumpForCrash(exceptionPointers, nullptr)) {
            // The system ends the process now; a crash on another thread that
            // takes the lock meanwhile must not start a dump it would cut off.
            if (HandlerStack::index() == 1) {
                // After a stack overflow the system may lack the stack to
                // unwind to the handler that ends the process; under Wine
                // the thread then dies alone and the process lives on. End
                // it here, with the code the system would give it.
                if (code == StackOverflowCode) TerminateProcess(GetCurrentProcess(), code);
                HandlerStack::markProcessEnding();
            }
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
    handleInvalidParameter(FromUniversalCrt, expression, function, file, line, reserved);
}

void __cdecl msvcrtInvalidParameterHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                           unsigned int line, uintptr_t reserved) {
    handleInvalidParameter(FromMsvcrt, expression, function, file, line, reserved);
}

void __cdecl pureCallHandler() { handlePureCall(FromUniversalCrt); }

void __cdecl msvcrtPureCallHandler() { handlePureCall(FromMsvcrt); }

void __cdecl abortHandler(int signalNumber) { handleAbort(FromUniversalCrt, signalNumber); }

void __cdecl msvcrtAbortHandler(int signalNumber) { handleAbort(FromMsvcrt, signalNumber); }

void __cdecl hostRuntimeAbortHandler(int signalNumber) { handleAbort(FromHostRuntime, signalNumber); }

_invalid_parameter_handler libraryInvalidParameterHandler(CrtRuntime runtime) noexcept {
    return runtime == CrtRuntime::Msvcrt ? &msvcrtInvalidParameterHandler : &invalidParameterHandler;
}

_purecall_handler libraryPureCallHandler(CrtRuntime runtime) noexcept {
    return runtime == CrtRuntime::Msvcrt ? &msvcrtPureCallHandler : &pureCallHandler;
}

AbortSignalHandler libraryAbortHandler(CrtRuntime runtime) noexcept {
    return runtime == CrtRuntime::Msvcrt ? &msvcrtAbortHandler : &abortHandler;
}

bool serverMessageRelay(uint32_t kind, const void* payload) {
    ExceptionHandler* handler = HandlerStack::enter();
    if (handler) {
        if (ServerMessageCallback callback = handler->serverMessageCallback()) callback(kind, payload);
        leaveChain(*handler);
    } else {
        HandlerStack::leave();
    }
    return true;
}

namespace {

struct VectoredHandlerTraits {
    using pointer = void*;
    static pointer empty() noexcept { return nullptr; }
    static bool isValid(pointer value) noexcept { return value != nullptr; }
    static void close(pointer value) noexcept { RemoveVectoredExceptionHandler(value); }
};

// Registered when the module loads, first in the process's list, and acting
// only for a handler on the stack: a stack overflow then reaches the crash
// path before the system's search for handlers uses up what stack is left.
const velmor::lumo::osdep::UniqueResource<VectoredHandlerTraits>
    firstChanceRegistration(AddVectoredExceptionHandler(1, &firstChanceExceptionHandler));

}  // namespace

}  // namespace ZEFR
