#include "velmor/lumo/osdep/CallDroppingForeignExceptions.h"

#include <windows.h>

#include "velmor/lumo/Compiler.h"

namespace velmor::lumo::osdep {

namespace {

#if defined(LUMO_COMPILER_MSVC)

// Here a C++ throw is itself a structured exception of that code, so the one
// filter takes both.
bool callUnderStructuredHandler(GuardedFunction function, void* context) {
    __try {
        function(context);
        return true;
    } __except (GetExceptionCode() == ForeignCppExceptionCode ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        return false;
    }
}

#else

// GCC has no __try: a small assembly function carries the structured-exception
// handler in its unwind data instead.
//
//   bool lumoCallWithForeignExceptionHandler(GuardedFunction, void* context)
//
// calls function(context) and returns 1; when the language handler below
// takes an exception, the system unwinds to the landing address kept in the
// handler data, which returns 0.
extern "C" bool lumoCallWithForeignExceptionHandler(GuardedFunction function, void* context);

__asm__("    .text\n"
        "    .p2align 4\n"
        "    .globl lumoCallWithForeignExceptionHandler\n"
        "    .def lumoCallWithForeignExceptionHandler; .scl 2; .type 32; .endef\n"
        "    .seh_proc lumoCallWithForeignExceptionHandler\n"
        "lumoCallWithForeignExceptionHandler:\n"
        "    subq $40, %rsp\n"
        "    .seh_stackalloc 40\n"
        "    .seh_endprologue\n"
        "    movq %rcx, %rax\n"
        "    movq %rdx, %rcx\n"
        "    callq *%rax\n"
        "    nop\n"
        "    movl $1, %eax\n"
        "    addq $40, %rsp\n"
        "    ret\n"
        ".LlumoForeignExceptionLanding:\n"
        "    xorl %eax, %eax\n"
        "    addq $40, %rsp\n"
        "    ret\n"
        "    .seh_handler lumoForeignExceptionHandler, @except\n"
        "    .seh_handlerdata\n"
        "    .rva .LlumoForeignExceptionLanding\n"
        "    .text\n"
        "    .seh_endproc\n");

}  // namespace

// The language handler of that function: takes only the foreign C++ code,
// and only while the exception is being dispatched (not while frames unwind).
extern "C" EXCEPTION_DISPOSITION lumoForeignExceptionHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                             CONTEXT* context, DISPATCHER_CONTEXT* dispatcher) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
        record->ExceptionCode != ForeignCppExceptionCode)
        return ExceptionContinueSearch;
    const DWORD landing = *static_cast<const DWORD*>(dispatcher->HandlerData);
    RtlUnwindEx(establisherFrame, reinterpret_cast<void*>(dispatcher->ImageBase + landing), record, nullptr, context,
                dispatcher->HistoryTable);
    return ExceptionContinueSearch;  // not reached: the unwind does not return
}

namespace {

// Not noexcept: a C++ exception of this runtime travels on to the catch of
// the caller.
bool callUnderStructuredHandler(GuardedFunction function, void* context) {
    return lumoCallWithForeignExceptionHandler(function, context);
}

#endif

}  // namespace

bool CallDroppingForeignExceptions(GuardedFunction function, void* context) noexcept {
    try {
        return callUnderStructuredHandler(function, context);
    } catch (...) {
        return false;
    }
}

}  // namespace velmor::lumo::osdep
