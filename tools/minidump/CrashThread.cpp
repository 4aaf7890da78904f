/*
 * Finds the thread and context that a dump is about, walks the stack from there and puts function
 * names on the frames. crashingStack ties the steps together: crashContext picks the start,
 * namedStack walks, and functionAt looks up each frame that lies in a module. The contexts are
 * borrowed from the dump, which must therefore outlive them.
 */
#include "tools/minidump/CrashThread.h"

#include <algorithm>

namespace minidump {

std::optional<CrashContext> crashContext(const MinidumpFile& dump) {
    if (!dump.exception) return std::nullopt;
    const ExceptionInfo& exception = *dump.exception;
    CrashContext crash;
    crash.threadId = exception.threadId;
    // Points into the dump's own exception, so the result must not be used after the dump is gone.
    if (exception.context) crash.context = &*exception.context;
    // All the marks must hold together. Code 2 at address 0 with the one parameter 7 is a request
    // of kind 2 and code 7; an access violation, 0xC0000005, already fails the limit of 0xFFFF.
    if (dump.threadIds && exception.address == 0 && exception.code <= 0xFFFF && exception.parameters.size() == 1) {
        crash.onRequest = true;
        crash.requestKind = exception.code;
        crash.requestCode = static_cast<uint32_t>(exception.parameters[0]);
        // Kinds written on the thread that asked name no requesting thread, only the writer.
        if (crash.threadId == 0) crash.threadId = dump.threadIds->writerThreadId;
    }
    return crash;
}

std::optional<FunctionName> functionAt(ModuleImages& images, const ModuleEntry& module, uint64_t offset,
                                       bool returnAddress) {
    // RVAs have 32 bits; a larger offset would be cut by the cast below and name unrelated code.
    if (offset > UINT32_MAX) return std::nullopt;
    const PeImage* image = images.image(module);
    if (!image) return std::nullopt;
    // A return address may be the first byte after its function: the call is what counts.
    const uint32_t rva = static_cast<uint32_t>(offset) - (returnAddress && offset > 0 ? 1 : 0);
    const ImageSymbol* symbol = images.symbols(module).at(rva);
    if (!symbol) return std::nullopt;
    // A name from another section (the nearest one below the code) is not this code's.
    for (const ImageSection& section : image->sections()) {
        // The larger of the two sizes counts as the section's extent. For code at 0x2100 in a
        // section that starts at 0x2000, a symbol at 0x1FF0 is refused.
        const uint32_t extent = std::max(section.virtualSize, section.rawSize);
        const bool holdsAddress = rva >= section.virtualAddress && rva - section.virtualAddress < extent;
        if (holdsAddress && symbol->rva < section.virtualAddress) return std::nullopt;
    }
    return FunctionName{readableFunctionName(symbol->name), symbol->rva};
}

std::vector<NamedFrame> namedStack(const MinidumpFile& dump, const MemoryReader& memory, ModuleImages& images,
                                   const ThreadEntry* thread, const Amd64Context& start, WalkBudget* budget) {
    std::vector<NamedFrame> frames;
    for (const Frame& walked : walkStack(dump, memory, images, thread, start, MaximumFrames, budget)) {
        NamedFrame frame;
        frame.frame = walked;
        frame.module = dump.moduleAt(walked.instruction);
        // The context's frame holds the instruction itself; the others count as return addresses,
        // so an offset of 0x1500 is looked up as 0x14FF.
        if (frame.module)
            frame.function = functionAt(images, *frame.module, walked.instruction - frame.module->base,
                                        walked.origin != FrameOrigin::Context);
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<NamedFrame> crashingStack(const MinidumpFile& dump, ModuleImages& images) {
    const std::optional<CrashContext> crash = crashContext(dump);
    // Without a start for the walk the stack is empty, and so is the signature made from it.
    if (!crash || !crash->context) return {};
    const DumpMemory memory(dump);
    WalkBudget budget(dump);
    return namedStack(dump, memory, images, dump.thread(crash->threadId), *crash->context, &budget);
}

}  // namespace minidump
