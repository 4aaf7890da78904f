/*
 * Condenses a parsed minidump into one Triage value and renders that value, or parts of it, as
 * text. triage() takes the crash context, locates the faulting address, walks the crashing thread
 * and then the other threads, and derives the crash signature from the crashing thread's frames.
 * One WalkBudget passes by reference through all the walks, so their order decides which stacks
 * are still complete when it runs out. The locate functions split an address into module and
 * offset, and describe, describeOffset and summaryLine turn the result into words.
 */
#include "Triage.h"

#include <algorithm>
#include <cstdio>

namespace dumpinfo {
namespace {

using minidump::MinidumpFile;

// The last part of a module's path, for the summary.
std::string fileName(const std::wstring& path) {
    // Both separators count, so a path splits the same way on any system the reader runs on. A
    // path without a separator is used whole.
    size_t slash = path.find_last_of(L"\\/");
    return minidump::toUtf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

// The stack of a thread from a context, with every frame located and named.
std::vector<StackFrame> stackFrom(const MinidumpFile& dump, const minidump::MemoryReader& memory,
                                  minidump::ModuleImages& images, const minidump::ThreadEntry* thread,
                                  const minidump::Amd64Context& context, minidump::WalkBudget& budget) {
    std::vector<StackFrame> frames;
    for (const minidump::NamedFrame& named : minidump::namedStack(dump, memory, images, thread, context, &budget)) {
        StackFrame frame;
        frame.origin = named.frame.origin;
        frame.stackPointer = named.frame.stackPointer;
        // The plain locate is enough here because namedStack has already looked up the function;
        // the overload with images would search for it again.
        frame.location = locate(dump, named.frame.instruction);
        if (named.function) {
            frame.location.function = named.function->name;
            // Both values count from the module's base. With an offset of 0x1a2b and a function
            // that starts at 0x1a11, the frame is shown as +0x1a.
            frame.location.functionOffset = frame.location.offset - named.function->start;
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Judges the context's stack pointer before walking. The thread entry may be null, so it is tested
// before its stack size is read, and a thread without a recorded stack size is not reported as off
// its stack.
ThreadStack walkThread(const MinidumpFile& dump, const minidump::MemoryReader& memory, minidump::ModuleImages& images,
                       uint32_t threadId, const minidump::Amd64Context& context, minidump::WalkBudget& budget) {
    ThreadStack stack;
    stack.threadId = threadId;
    const minidump::ThreadEntry* thread = dump.thread(threadId);
    const minidump::StackBounds bounds = minidump::stackHolding(memory, thread, context.rsp());
    stack.contextOffStack = thread && thread->stackSize != 0 && !bounds.ownStack;
    stack.walkedOnOtherMemory = stack.contextOffStack && bounds.captured;
    stack.frames = stackFrom(dump, memory, images, thread, context, budget);
    // Read after the walk, so a budget that ran out in an earlier thread marks this stack too,
    // even if this walk itself had little to do.
    stack.cutShort = budget.spent();
    return stack;
}

// Every thread but the one walked from the exception's context, from its own context.
std::vector<ThreadStack> otherStacks(const MinidumpFile& dump, const minidump::MemoryReader& memory,
                                     minidump::ModuleImages& images, uint32_t walkedThreadId,
                                     minidump::WalkBudget& budget) {
    std::vector<ThreadStack> stacks;
    for (const minidump::ThreadEntry& thread : dump.threads) {
        // A walkedThreadId of 0 stands for no thread walked yet, so that nothing is left out by
        // id. Threads without a context have no registers to start from and get no entry.
        if (!thread.context || (walkedThreadId != 0 && thread.threadId == walkedThreadId)) continue;
        stacks.push_back(walkThread(dump, memory, images, thread.threadId, *thread.context, budget));
    }
    return stacks;
}

}  // namespace

// Searches the table in order. The names are string literals, so a caller may keep the pointer, as
// Triage::name does, without owning it. The null for an unknown code has to be tested before it is
// used as text.
const char* exceptionName(uint32_t code) {
    struct Name {
        uint32_t code;
        const char* name;
    };
    static const Name names[] = {
        {0x80000001, "STATUS_GUARD_PAGE_VIOLATION"},
        {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003, "EXCEPTION_BREAKPOINT"},
        {0x80000004, "EXCEPTION_SINGLE_STEP"},
        {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
        {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
        {0xC0000008, "EXCEPTION_INVALID_HANDLE"},
        {0xC000000D, "STATUS_INVALID_PARAMETER"},
        {0xC0000017, "STATUS_NO_MEMORY"},
        {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
        {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
        {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
        {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
        {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
        {0xC0000374, "STATUS_HEAP_CORRUPTION"},
        {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
        {0xC0000417, "STATUS_INVALID_CRUNTIME_PARAMETER"},
        {0xE06D7363, "MSVC C++ exception"},
        {0x20474343, "GCC C++ exception"},
    };
    for (const Name& entry : names)
        if (entry.code == code) return entry.name;
    return nullptr;
}

std::string hexAddress(uint64_t value) {
    // Prefix, 16 digits and the terminating null take 19 characters. The cast makes the argument
    // match %llx on systems where uint64_t is another type.
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Does the cheap half of the work, without opening images. For an address in no module the offset
// stays 0 and only the address is meaningful, so test the module before using the offset.
Location locate(const MinidumpFile& dump, uint64_t address) {
    Location location;
    location.address = address;
    location.module = dump.moduleAt(address);
    if (location.module) location.offset = address - location.module->base;
    return location;
}

Location locate(const MinidumpFile& dump, minidump::ModuleImages& images, uint64_t address, bool returnAddress) {
    Location location = locate(dump, address);
    if (!location.module) return location;
    if (std::optional<minidump::FunctionName> function =
            minidump::functionAt(images, *location.module, location.offset, returnAddress)) {
        // Only the name is moved out; start is still valid for the subtraction on the next line.
        location.function = std::move(function->name);
        location.functionOffset = location.offset - function->start;
    }
    return location;
}

std::string describeOffset(const Location& location) {
    if (!location.module) return hexAddress(location.address);
    char offset[24];
    std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(location.offset));
    return fileName(location.module->name) + offset;
}

std::string describe(const Location& location) {
    // Without a function name, functionOffset has no meaning, so the offset from the module's base
    // is shown instead.
    if (!location.module || location.function.empty()) return describeOffset(location);
    char offset[24];
    std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(location.functionOffset));
    return fileName(location.module->name) + "!" + location.function + offset;
}

Triage triage(const MinidumpFile& dump, minidump::ModuleImages& images) {
    Triage result;
    const minidump::DumpMemory memory(dump);
    minidump::WalkBudget budget(dump);
    const std::optional<minidump::CrashContext> crash = minidump::crashContext(dump);
    if (!crash) {
        // Without a crash context there is no fault or signature to report, but the threads' own
        // contexts can still be walked. The 0 keeps all of them in.
        result.threadStacks = otherStacks(dump, memory, images, 0, budget);
        return result;
    }
    // This dereference relies on crashContext giving a value only when the dump has an exception.
    const minidump::ExceptionInfo& exception = *dump.exception;
    result.hasException = true;
    result.threadId = crash->threadId;
    result.code = exception.code;
    result.name = exceptionName(exception.code);
    // The fault is the address of the instruction itself, not a return address, hence false; true
    // would name it by the call before it.
    result.fault = locate(dump, images, exception.address, false);
    // For these two codes the system puts the kind of access in the first parameter and the
    // address in the second, so both must be there. Parameters {1, 0x10} give "writing" and
    // address 0x10. With fewer, access stays null and the summary leaves that part out.
    if ((exception.code == 0xC0000005 || exception.code == 0xC0000006) && exception.parameters.size() >= 2) {
        switch (exception.parameters[0]) {
        case 0: result.access = "reading"; break;
        case 1: result.access = "writing"; break;
        case 8: result.access = "executing"; break;
        default: result.access = "accessing"; break;
        }
        result.accessAddress = exception.parameters[1];
    }
    result.context = crash->context;
    // Overrides what was filled in above: the exception's code is the request's kind here, so a
    // name looked up for it would mislead. The fault moves to the context's instruction pointer;
    // without a context it stays at the exception's address.
    if (crash->onRequest) {
        result.onRequest = true;
        result.requestKind = crash->requestKind;
        result.requestCode = crash->requestCode;
        result.name = nullptr;
        // The context was captured on the thread that asked.
        if (result.context) result.fault = locate(dump, images, result.context->rip, false);
    }

    // The crashing thread is walked from the exception's context, the others
    // from their own.
    if (result.context) {
        // Walked before the others so that it gets the shared budget first and stands first in
        // threadStacks.
        ThreadStack crashing = walkThread(dump, memory, images, result.threadId, *result.context, budget);
        crashing.crashing = true;
        // The context is where the thread crashed: its stack is the thread's own.
        crashing.contextOffStack = crashing.walkedOnOtherMemory = false;
        // This copy and the signature's frames have to be taken before the stack is moved into
        // threadStacks below.
        result.stack = crashing.frames;
        std::vector<minidump::SignatureFrame> signatureFrames;
        // A frame outside all modules goes in with an empty module name rather than being dropped
        // here. The last member tells signatureOf which frames were found by scanning.
        for (const StackFrame& frame : crashing.frames)
            signatureFrames.push_back({frame.location.module ? frame.location.module->name : std::wstring(),
                                       frame.location.function, frame.origin == minidump::FrameOrigin::Scanned});
        result.signature = minidump::signatureOf(signatureFrames);
        result.threadStacks.push_back(std::move(crashing));
    }
    // When the exception has no context, nothing was walked for the crashing thread, so 0 is
    // passed and that thread is walked from its own context if it has one.
    for (ThreadStack& stack : otherStacks(dump, memory, images, result.context ? result.threadId : 0, budget))
        result.threadStacks.push_back(std::move(stack));
    result.walksCutShort = budget.spent();
    return result;
}

std::string summaryLine(const MinidumpFile& dump, const Triage& result) {
    char code[16];
    if (!result.hasException) {
        return "No exception recorded: " + std::to_string(dump.threads.size()) + " threads, " +
               std::to_string(dump.modules.size()) + " modules";
    }
    // Has to come before the general case, since a dump on request also has hasException set.
    if (result.onRequest) {
        std::snprintf(code, sizeof code, "0x%08x", result.requestCode);
        return "Dump on request (kind " + std::to_string(result.requestKind) + ", code " + code + ") asked at " +
               describe(result.fault) +
               (result.fault.function.empty() ? std::string() : " (" + describeOffset(result.fault) + ")") +
               " in thread " + std::to_string(result.threadId);
    }
    std::snprintf(code, sizeof code, "0x%08x", result.code);
    std::string line = result.name ? std::string(result.name) + " (" + code + ")" : std::string("exception ") + code;
    if (result.access && result.accessAddress)
        line += std::string(" ") + result.access + " " + hexAddress(*result.accessAddress);
    line += " at " + describe(result.fault);
    // Adds the form that describe did not print. A named fault reads "a.dll!f+0x1a
    // (a.dll+0x1a2b)", an unnamed one gets the full address in the brackets, and one in no module
    // needs nothing more because describe already gave the bare address.
    if (!result.fault.function.empty())
        line += " (" + describeOffset(result.fault) + ")";
    else if (result.fault.module)
        line += " (" + hexAddress(result.fault.address) + ")";
    line += " in thread " + std::to_string(result.threadId);
    return line;
}

}  // namespace dumpinfo
