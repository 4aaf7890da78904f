/*
 * Turns a dump's exception into a list of named stack frames that tests can count and print. The
 * walk starts from the exception's context, and each frame's address is looked up first among the
 * modules and then in that module's symbols. The result points at the dump's own thread entry, so
 * the dump must outlive it.
 */
#include "tests/stack/DumpedStack.h"

#include "tests/support/Text.h"

namespace zefr_test {

using minidump::FrameOrigin;

CrashingStack crashingStack(const minidump::MinidumpFile& dump) {
    CrashingStack stack;
    if (!dump.exception || !dump.exception->context) return stack;
    stack.thread = dump.thread(dump.exception->threadId);
    if (!stack.thread) return stack;
    uint64_t rsp = dump.exception->context->rsp();
    // The end is exclusive: with a start of 0x1000 and a size of 0x1000, 0x1000 is covered and
    // 0x2000 is not.
    stack.coversExceptionStackPointer =
        rsp >= stack.thread->stackStart && rsp < stack.thread->stackStart + stack.thread->stackSize;
    minidump::DumpMemory memory(dump);
    minidump::ModuleImages images;
    for (const minidump::Frame& frame :
         minidump::walkStack(dump, memory, images, stack.thread, *dump.exception->context)) {
        NamedFrame named;
        named.instruction = frame.instruction;
        named.origin = frame.origin;
        if (const minidump::ModuleEntry* module = dump.moduleAt(frame.instruction)) {
            named.module = narrowText(minidump::baseName(module->name));
            uint32_t rva = static_cast<uint32_t>(frame.instruction - module->base);
            // A call that ends its function returns to the next function's first byte, so 0x1500
            // is looked up as 0x14ff. The check for 0 prevents a wrap to 0xFFFFFFFF.
            if (frame.origin != FrameOrigin::Context && rva > 0) --rva;  // the call before the return address
            if (const minidump::ImageSymbol* symbol = images.symbols(*module).at(rva))
                named.function = minidump::readableFunctionName(symbol->name);
        }
        stack.frames.push_back(named);
    }
    return stack;
}

// The module must match exactly, the function only in part.
size_t unwoundFramesIn(const CrashingStack& stack, const std::string& module, const std::string& function) {
    size_t count = 0;
    for (const NamedFrame& frame : stack.frames)
        if (frame.origin == FrameOrigin::Unwound && frame.module == module &&
            frame.function.find(function) != std::string::npos)
            ++count;
    return count;
}

std::string describe(const CrashingStack& stack) {
    std::string text = stack.thread ? "\nthe crashing thread's stack:\n" : "\nthe crashing thread is not in the dump\n";
    for (const NamedFrame& frame : stack.frames)
        text += "  " + frame.module + "!" + frame.function +
                (frame.origin == FrameOrigin::Unwound   ? " (unwound)\n"
                 : frame.origin == FrameOrigin::Scanned ? " (scanned)\n"
                                                        : "\n");
    return text;
}

}  // namespace zefr_test
