/*
 * Turns a parsed minidump into a diagnosis: what was raised, where, on which thread, and how the
 * threads got there. triage drives the work; addresses become module, offset and function through
 * locate, whether they come from the exception or from a stack walk. The describe functions and
 * summaryLine look nothing up and only format what locate stored. The result points into the dump
 * (its context, for one) instead of owning copies, so the dump must outlive it.
 */
#include "Triage.h"

#include <algorithm>
#include <cstdio>

namespace dumpinfo {
namespace {

using minidump::MinidumpFile;

// The last part of a module's path, for the summary.
std::string fileName(const std::wstring& path) {
    // Both separators count, whatever system the reader runs on. A path without one is returned
    // whole.
    size_t slash = path.find_last_of(L"\\/");
    return minidump::toUtf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

// The stack of a thread from a context, with every frame located and named.
std::vector<StackFrame> stackFrom(const MinidumpFile& dump, const minidump::MemoryReader& memory,
                                  minidump::ModuleImages& images, const minidump::ThreadEntry* thread,
                                  const minidump::Amd64Context& context) {
    std::vector<StackFrame> frames;
    for (const minidump::Frame& walked : minidump::walkStack(dump, memory, images, thread, context)) {
        StackFrame frame;
        frame.origin = walked.origin;
        frame.stackPointer = walked.stackPointer;
        // The frame taken from the context holds the exact instruction pointer. The other frames
        // are treated as return addresses, which point past their call, so locate has to look one
        // byte earlier for them.
        frame.location = locate(dump, images, walked.instruction, walked.origin != minidump::FrameOrigin::Context);
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Every thread but the one walked from the exception's context, from its own context.
std::vector<ThreadStack> otherStacks(const MinidumpFile& dump, const minidump::MemoryReader& memory,
                                     minidump::ModuleImages& images, uint32_t walkedThreadId) {
    std::vector<ThreadStack> stacks;
    for (const minidump::ThreadEntry& thread : dump.threads) {
        // Without a context there is nothing to start a walk from. A walkedThreadId of 0 means
        // that no thread was walked yet, so none is skipped.
        if (!thread.context || (walkedThreadId != 0 && thread.threadId == walkedThreadId)) continue;
        ThreadStack stack;
        stack.threadId = thread.threadId;
        const uint64_t rsp = thread.context->rsp();
        // Comparing with the start first keeps the unsigned subtraction from wrapping, and
        // subtracting avoids a start + size that could overflow. With start 0x1000 and size 0x200,
        // 0x11ff is on the stack and 0x1200 is off it. An unknown size (0) gives no verdict, so
        // the flag stays false.
        stack.contextOffStack =
            thread.stackSize != 0 && (rsp < thread.stackStart || rsp - thread.stackStart >= thread.stackSize);
        stack.frames = stackFrom(dump, memory, images, &thread, *thread.context);
        stacks.push_back(std::move(stack));
    }
    return stacks;
}

}  // namespace

// Returns a string literal that callers need not free, or null for a code outside the table;
// summaryLine then prints the bare number.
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
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Finds the module only. Outside every module the offset is left unset and module is null, which
// callers must test first.
Location locate(const MinidumpFile& dump, uint64_t address) {
    Location location;
    location.address = address;
    location.module = dump.moduleAt(address);
    if (location.module) location.offset = address - location.module->base;
    return location;
}

// Adds the function name to the module lookup. Each early return still hands back a usable module
// and offset, with the function left empty.
Location locate(const MinidumpFile& dump, minidump::ModuleImages& images, uint64_t address, bool returnAddress) {
    Location location = locate(dump, address);
    // Image-relative addresses have 32 bits; a larger offset would be cut by the cast below and
    // match an unrelated symbol.
    if (!location.module || location.offset > UINT32_MAX) return location;
    const minidump::PeImage* image = images.image(*location.module);
    // A return address may be the first byte after its function: the call is what counts.
    const uint32_t rva = static_cast<uint32_t>(location.offset) - (returnAddress && location.offset > 0 ? 1 : 0);
    const minidump::ImageSymbol* symbol = image ? images.symbols(*location.module).at(rva) : nullptr;
    if (!symbol) return location;
    // A name from another section (the nearest one below the code) is not this code's.
    for (const minidump::ImageSection& section : image->sections()) {
        // For example, with a section starting at 0x5000, address 0x5010 and nearest symbol
        // 0x4ff0, the name is dropped. An address that no section holds keeps its name.
        const uint32_t extent = std::max(section.virtualSize, section.rawSize);
        const bool holdsAddress = rva >= section.virtualAddress && rva - section.virtualAddress < extent;
        if (holdsAddress && symbol->rva < section.virtualAddress) return location;
    }
    location.function = minidump::readableFunctionName(symbol->name);
    // Measured from the unadjusted offset, so the printed number is the real return address: a
    // return to 0x1500 is looked up as 0x14ff, yet in a function at 0x1400 it shows as +0x100.
    location.functionOffset = location.offset - symbol->rva;
    return location;
}

// Gives a form like core.dll+0x1410, or the full address when no module holds it.
std::string describeOffset(const Location& location) {
    if (!location.module) return hexAddress(location.address);
    char offset[24];
    std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(location.offset));
    return fileName(location.module->name) + offset;
}

std::string describe(const Location& location) {
    if (!location.module || location.function.empty()) return describeOffset(location);
    char offset[24];
    std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(location.functionOffset));
    return fileName(location.module->name) + "!" + location.function + offset;
}

Triage triage(const MinidumpFile& dump, minidump::ModuleImages& images) {
    Triage result;
    const minidump::DumpMemory memory(dump);
    // With no exception no thread is marked as crashing and stack stays empty; every thread that
    // has a context is still walked.
    if (!dump.exception) {
        result.threadStacks = otherStacks(dump, memory, images, 0);
        return result;
    }
    const minidump::ExceptionInfo& exception = *dump.exception;
    result.hasException = true;
    result.threadId = exception.threadId;
    result.code = exception.code;
    result.name = exceptionName(exception.code);
    result.fault = locate(dump, images, exception.address, false);
    // For these two codes the first parameter tells the kind of access and the second the address
    // touched. The size check covers both reads.
    if ((exception.code == 0xC0000005 || exception.code == 0xC0000006) && exception.parameters.size() >= 2) {
        switch (exception.parameters[0]) {
        case 0: result.access = "reading"; break;
        case 1: result.access = "writing"; break;
        case 8: result.access = "executing"; break;
        default: result.access = "accessing"; break;
        }
        result.accessAddress = exception.parameters[1];
    }
    if (exception.context) result.context = &*exception.context;
    // A requested dump is told from a crash by all of these together: the thread ids stream, a
    // zero address, a code within 16 bits and exactly one parameter. Code 3 with parameter 0x2a
    // becomes kind 3, code 0x2a.
    if (dump.threadIds && exception.address == 0 && exception.code <= 0xFFFF && exception.parameters.size() == 1) {
        result.onRequest = true;
        result.requestKind = exception.code;
        result.requestCode = static_cast<uint32_t>(exception.parameters[0]);
        result.name = nullptr;
        // The context was captured on the thread that asked; kinds written on
        // that thread name no requesting thread, only the writer.
        if (result.threadId == 0) result.threadId = dump.threadIds->writerThreadId;
        // The recorded address is zero here, so the location found above says nothing; the
        // captured instruction pointer replaces it.
        if (result.context) result.fault = locate(dump, images, result.context->rip, false);
    }

    // The crashing thread is walked from the exception's context, the others
    // from their own.
    if (result.context) {
        ThreadStack crashing;
        crashing.threadId = result.threadId;
        crashing.crashing = true;
        crashing.frames = stackFrom(dump, memory, images, dump.thread(result.threadId), *result.context);
        // Copied before the move below empties crashing.
        result.stack = crashing.frames;
        result.threadStacks.push_back(std::move(crashing));
    }
    // The crashing thread stays first. If the exception had no context, 0 is passed, so its thread
    // is walked from its own context like the rest instead of being lost.
    for (ThreadStack& stack : otherStacks(dump, memory, images, result.context ? result.threadId : 0))
        result.threadStacks.push_back(std::move(stack));
    return result;
}

std::string summaryLine(const MinidumpFile& dump, const Triage& result) {
    char code[16];
    if (!result.hasException) {
        return "No exception recorded: " + std::to_string(dump.threads.size()) + " threads, " +
               std::to_string(dump.modules.size()) + " modules";
    }
    // Requests are handled before the crash wording, since their code is a kind and not an
    // exception code.
    if (result.onRequest) {
        std::snprintf(code, sizeof code, "0x%08x", result.requestCode);
        return "Dump on request (kind " + std::to_string(result.requestKind) + ", code " + code + ") asked at " +
               describe(result.fault) +
               (result.fault.function.empty() ? std::string() : " (" + describeOffset(result.fault) + ")") +
               " in thread " + std::to_string(result.threadId);
    }
    std::snprintf(code, sizeof code, "0x%08x", result.code);
    std::string line = result.name ? std::string(result.name) + " (" + code + ")" : std::string("exception ") + code;
    // This tests that an address was recorded, not that it is nonzero, so an access through a null
    // pointer still prints its address.
    if (result.access && result.accessAddress)
        line += std::string(" ") + result.access + " " + hexAddress(*result.accessAddress);
    line += " at " + describe(result.fault);
    // The parentheses add what describe left out: module and offset after a function name, or the
    // absolute address after a bare module offset. Outside every module describe has already
    // printed the address. A full line reads: EXCEPTION_ACCESS_VIOLATION (0xc0000005) reading
    // 0x0000000000000000 at core.dll!run+0x10 (core.dll+0x1410) in thread 42.
    if (!result.fault.function.empty())
        line += " (" + describeOffset(result.fault) + ")";
    else if (result.fault.module)
        line += " (" + hexAddress(result.fault.address) + ")";
    line += " in thread " + std::to_string(result.threadId);
    return line;
}

}  // namespace dumpinfo
