#include "handler/EntryPoints.h"

#include <cstdlib>

#include "handler/AssertionText.h"
#include "handler/CrtHooks.h"
#include "handler/ExceptionHandler.h"
#include "handler/HandlerStack.h"
#include "handler/MadeUpException.h"

// Every entry point runs with the handler stack lock held from entering the
// chain to leaving it, and allocates nothing until the dump is written: the
// records and the made-up exception live on the crashing thread's stack.

namespace ZEFR {

namespace {

constexpr DWORD BreakpointCode = 0x80000003;
constexpr DWORD SingleStepCode = 0x80000004;

// Takes the lock, finds the responsible handler, and puts back what was
// installed before it, so that a crash during the handling goes there.
ExceptionHandler* enterChain() noexcept
{
    ExceptionHandler* handler = HandlerStack::enter();
    if (handler) {
        SetUnhandledExceptionFilter(handler->previousFilter());
        _set_invalid_parameter_handler(handler->previousInvalidParameterHandler());
        _set_purecall_handler(handler->previousPureCallHandler());
    }
    return handler;
}

// Reinstalls the library's entry points; nothing is installed for an
// invocation that found no handler.
void leaveChain(ExceptionHandler* handler) noexcept
{
    if (handler) {
        SetUnhandledExceptionFilter(&unhandledExceptionFilter);
        _set_invalid_parameter_handler(&invalidParameterHandler);
        _set_purecall_handler(&pureCallHandler);
    }
    HandlerStack::leave();
}

// A made-up exception for a runtime error, on the crashing thread's stack:
// its parameters point at the assertion record's expression and file texts
// and carry the line.
struct RuntimeErrorException {
    EXCEPTION_RECORD record = {};
    CONTEXT cpu = {};
    EXCEPTION_POINTERS pointers = {&record, &cpu};

    EXCEPTION_POINTERS* describe(const AssertionInformation& assertion) noexcept
    {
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
[[noreturn]] void exitAfterRuntimeError() noexcept
{
    std::exit(static_cast<int>(MadeUpExceptionCode));
}

}  // namespace

LONG WINAPI unhandledExceptionFilter(EXCEPTION_POINTERS* exceptionPointers)
{
    // A crash inside the dump machinery: the system ends the process.
    if (HandlerStack::isServingThread())
        return EXCEPTION_CONTINUE_SEARCH;
    ExceptionHandler* handler = enterChain();
    if (!handler) {
        leaveChain(handler);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    DWORD code = exceptionPointers && exceptionPointers->ExceptionRecord
                     ? exceptionPointers->ExceptionRecord->ExceptionCode
                     : 0;
    if (code != BreakpointCode && code != SingleStepCode) {
        if (PreDumpCallback preDump = handler->preDumpCallback())
            preDump();
        if (handler->writeCrashDump(exceptionPointers, nullptr)) {
            leaveChain(handler);
            return EXCEPTION_EXECUTE_HANDLER;
        }
    }
    LONG result = EXCEPTION_CONTINUE_SEARCH;
    if (LPTOP_LEVEL_EXCEPTION_FILTER previous = handler->previousFilter())
        result = previous(exceptionPointers);
    leaveChain(handler);
    return result;
}

void __cdecl invalidParameterHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                     unsigned int line, uintptr_t reserved)
{
    // Inside the dump machinery, with the requester holding the locks that
    // the runtime's exit might need.
    if (HandlerStack::isServingThread())
        TerminateProcess(GetCurrentProcess(), MadeUpExceptionCode);
    ExceptionHandler* handler = enterChain();
    if (!handler)
        exitAfterRuntimeError();  // never calls the runtime's report: that would come back here

    AssertionInformation assertion = {};
    copyAssertionText(assertion.expression, expression);
    copyAssertionText(assertion.function, function);
    copyAssertionText(assertion.file, file);
    assertion.line = line;
    assertion.type = ZEFR_ASSERTION_INVALID_PARAMETER;

    RuntimeErrorException madeUp;
    EXCEPTION_POINTERS* exceptionPointers = nullptr;
    // Captured here, in the frame that stays alive while the dump is written.
    if (CaptureContextFunction capture = findCaptureContext()) {
        capture(&madeUp.cpu);
        exceptionPointers = madeUp.describe(assertion);
    }

    if (PreDumpCallback preDump = handler->preDumpCallback())
        preDump();
    if (!handler->writeCrashDump(exceptionPointers, &assertion)) {
        if (_invalid_parameter_handler previous = handler->previousInvalidParameterHandler())
            previous(expression, function, file, line, reserved);
        else
            _invalid_parameter_noinfo();
    }
    // Ends the process still inside the chain, holding the lock.
    exitAfterRuntimeError();
}

void __cdecl pureCallHandler()
{
    if (HandlerStack::isServingThread())
        return;  // the runtime ends the process
    ExceptionHandler* handler = enterChain();
    if (!handler) {
        leaveChain(handler);
        return;  // the runtime's own handling runs
    }

    AssertionInformation assertion = {};
    assertion.type = ZEFR_ASSERTION_PURE_VIRTUAL_CALL;

    RuntimeErrorException madeUp;
    EXCEPTION_POINTERS* exceptionPointers = nullptr;
    // Captured here, in the frame that stays alive while the dump is written.
    if (CaptureContextFunction capture = findCaptureContext()) {
        capture(&madeUp.cpu);
        exceptionPointers = madeUp.describe(assertion);
    }

    if (PreDumpCallback preDump = handler->preDumpCallback())
        preDump();
    if (!handler->writeCrashDump(exceptionPointers, &assertion)) {
        _purecall_handler previous = handler->previousPureCallHandler();
        if (!previous) {
            leaveChain(handler);
            return;
        }
        previous();
    }
    exitAfterRuntimeError();
}

bool serverMessageRelay(uint32_t kind, const void* payload)
{
    ExceptionHandler* handler = enterChain();
    if (handler) {
        if (ServerMessageCallback callback = handler->serverMessageCallback())
            callback(kind, payload);
    }
    leaveChain(handler);
    return true;
}

}  // namespace ZEFR
