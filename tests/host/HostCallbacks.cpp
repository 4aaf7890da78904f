/*
 * Supplies the functions that the test host hands to the library, and prints a line for each call,
 * so that a test can follow the order, the threads and the exception data. The command line stores
 * the wanted behaviour in one process-wide settings object, which the callbacks read when they
 * run, not when they are registered. Reporting comes before acting: a callback told to fault, hang
 * or throw has already written its line by then.
 */
#include "HostCallbacks.h"

#include "OutputLine.h"

#include <stdexcept>

#include <string.h>

HostCallbackSettings& hostCallbackSettings() {
    static HostCallbackSettings settings;
    return settings;
}

LPTOP_LEVEL_EXCEPTION_FILTER currentUnhandledExceptionFilter() {
    // There is no getter: swap in nothing and put the filter straight back.
    LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(nullptr);
    // Between the two calls the process has no filter of its own, so nothing that may fault
    // belongs between them.
    SetUnhandledExceptionFilter(current);
    return current;
}

void raiseAccessViolation() {
    // Through a volatile pointer, so that the compiler cannot see the null
    // and put a trap instruction in place of the store.
    volatile int* volatile target = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x10));
    *target = 1;
}

namespace {

// What the crash callbacks do after reporting.
void actInCrashCallback() {
    // Shared by both crash callbacks, so "once" means once per process, not once per callback. The
    // count is interlocked because the callbacks may run on different threads.
    static volatile LONG calls = 0;
    const bool first = InterlockedIncrement(&calls) == 1;
    switch (hostCallbackSettings().crashCallback) {
    case CrashCallbackBehaviour::Crash: raiseAccessViolation(); break;
    case CrashCallbackBehaviour::CrashOnce:
        if (first) raiseAccessViolation();
        break;
    case CrashCallbackBehaviour::GenerateOnce:
        // Should the inner request lead back into a crash callback, that call counts as 2 and asks
        // for nothing, which ends the recursion.
        if (first) {
            ZEFR_DUMP_REQUEST_INFORMATION request{};
            wchar_t path[260] = L"unchanged";
            uint32_t result = zefr_generateDumpFile(nullptr, &request, path, 260);
            OutputLine("inner-generate")
                .number("result", result)
                .text("path", path)
                .number("thread", GetCurrentThreadId());
        }
        break;
    case CrashCallbackBehaviour::Hang: Sleep(INFINITE); break;
    case CrashCallbackBehaviour::Report: break;
    }
}

// Missing pointers and a missing record both give 0; pointersState tells the two cases apart in
// the same output line.
uint64_t exceptionCode(const EXCEPTION_POINTERS* exceptionPointers) {
    if (exceptionPointers == nullptr || exceptionPointers->ExceptionRecord == nullptr) return 0;
    return exceptionPointers->ExceptionRecord->ExceptionCode;
}

const char* pointersState(const EXCEPTION_POINTERS* exceptionPointers) {
    if (exceptionPointers == nullptr) return "none";
    return exceptionPointers->ExceptionRecord == nullptr ? "no-record" : "record";
}

void addRequest(OutputLine& line, const ZEFR_DUMP_REQUEST_INFORMATION* request) {
    if (request == nullptr) {
        line.text("request", "none");
        return;
    }
    line.text("request", "given")
        .number("kind", request->kind)
        .hex("request_code", request->code)
        .text("time", request->time, sizeof(request->time) / sizeof(request->time[0]));
}

}  // namespace

bool hostFilter(EXCEPTION_POINTERS* exceptionPointers) {
    const FilterBehaviour behaviour = hostCallbackSettings().filter;
    OutputLine("filter")
        .number("thread", GetCurrentThreadId())
        .text("pointers", pointersState(exceptionPointers))
        .hex("code", exceptionCode(exceptionPointers))
        .hex("current_filter", reinterpret_cast<uintptr_t>(currentUnhandledExceptionFilter()))
        .text("answer", behaviour == FilterBehaviour::Refuse ? "refuse" : "accept");
    // The temporary line above was written at the end of its statement, so it is out before this
    // fault. In the Crash case it says "accept", because only Refuse is reported as "refuse".
    if (behaviour == FilterBehaviour::Crash) raiseAccessViolation();
    return behaviour != FilterBehaviour::Refuse;
}

void hostCrashCallback(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers) {
    OutputLine("crash")
        .number("thread", GetCurrentThreadId())
        .text("dump_id", dumpId)
        .text("pointers", pointersState(exceptionPointers))
        .hex("code", exceptionCode(exceptionPointers));
    actInCrashCallback();
}

void hostCrashCallback2(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers,
                        const ZEFR_DUMP_REQUEST_INFORMATION* request) {
    {
        // The line needs a name for addRequest, and the braces end its life before
        // actInCrashCallback. Without them, a crash or a hang there would leave the line
        // unwritten.
        OutputLine line("crash2");
        line.number("thread", GetCurrentThreadId())
            .text("dump_id", dumpId)
            .text("pointers", pointersState(exceptionPointers))
            .hex("code", exceptionCode(exceptionPointers));
        addRequest(line, request);
    }
    actInCrashCallback();
}

void hostMessageCallback(uint32_t kind, const void* payload) {
    uint32_t word0 = 0;
    // A payload that is not null must have at least four readable bytes; memcpy asks for no
    // alignment. Null is reported as word0=0x0.
    if (payload != nullptr) memcpy(&word0, payload, sizeof(word0));
    OutputLine("message").number("kind", kind).hex("payload", reinterpret_cast<uintptr_t>(payload)).hex("word0", word0);
    // Counted after the line is written, so whoever waits for the count finds the message already
    // in the output.
    InterlockedIncrement(&hostMessageCount());
}

volatile LONG& hostMessageCount() {
    static volatile LONG count = 0;
    return count;
}

void hostAdditionalMiniDumpCallback(const wchar_t* dumpId, EXCEPTION_POINTERS* exceptionPointers,
                                    const ZEFR_DUMP_REQUEST_INFORMATION* request) {
    OutputLine line("additional");
    line.number("thread", GetCurrentThreadId())
        .text("dump_id", dumpId)
        .text("pointers", pointersState(exceptionPointers))
        .hex("code", exceptionCode(exceptionPointers));
    addRequest(line, request);
}

LONG WINAPI hostPreviousFilter(EXCEPTION_POINTERS* exceptionPointers) {
    const bool execute = hostCallbackSettings().previousFilter == PreviousFilterBehaviour::ExecuteHandler;
    OutputLine("previous-filter")
        .number("thread", GetCurrentThreadId())
        .hex("code", exceptionCode(exceptionPointers))
        .hex("current_filter", reinterpret_cast<uintptr_t>(currentUnhandledExceptionFilter()))
        .text("answer", execute ? "execute" : "continue");
    // EXCEPTION_EXECUTE_HANDLER ends the process without further search; EXCEPTION_CONTINUE_SEARCH
    // leaves the exception to the system's default handling.
    return execute ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

namespace {

// Name is not used in the body: it only makes each letter a separate instantiation. The printed
// name comes from the context, so the output also shows which context the library passed.
template <char Name, RestoreBehaviour Behaviour>
void restoreCallback(void* context) {
    OutputLine("restore").text("name", static_cast<const char*>(context)).number("thread", GetCurrentThreadId());
    if (Behaviour == RestoreBehaviour::Throw) throw std::runtime_error("restore callback failed");
    if (Behaviour == RestoreBehaviour::Crash) raiseAccessViolation();
}

// Turns a letter known only at run time into one of the compiled instantiations; a letter outside
// A to F gives null.
template <RestoreBehaviour Behaviour>
ZEFR_RestoreCallback restoreCallbackNamed(char name) {
    switch (name) {
    case 'A': return &restoreCallback<'A', Behaviour>;
    case 'B': return &restoreCallback<'B', Behaviour>;
    case 'C': return &restoreCallback<'C', Behaviour>;
    case 'D': return &restoreCallback<'D', Behaviour>;
    case 'E': return &restoreCallback<'E', Behaviour>;
    case 'F': return &restoreCallback<'F', Behaviour>;
    default: return nullptr;
    }
}

}  // namespace

ZEFR_RestoreCallback restoreCallbackFor(char name, RestoreBehaviour behaviour) {
    switch (behaviour) {
    case RestoreBehaviour::Report: return restoreCallbackNamed<RestoreBehaviour::Report>(name);
    case RestoreBehaviour::Throw: return restoreCallbackNamed<RestoreBehaviour::Throw>(name);
    case RestoreBehaviour::Crash: return restoreCallbackNamed<RestoreBehaviour::Crash>(name);
    }
    return nullptr;
}
