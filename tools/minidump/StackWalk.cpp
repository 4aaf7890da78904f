#include "tools/minidump/StackWalk.h"

namespace minidump {
namespace {

constexpr size_t RspIndex = 4;

// A return address follows a call: E8 rel32, or FF /2 in one of its forms
// of 2 to 7 bytes. Checked only where the image is at hand.
bool followsCall(const PeImage& image, uint32_t rva) {
    uint8_t before[7];
    if (rva < sizeof before || !image.read(rva - sizeof before, before, sizeof before)) return false;
    if (before[2] == 0xE8) return true;
    for (size_t length = 2; length <= 7; ++length) {
        size_t at = sizeof before - length;
        if (before[at] == 0xFF && (before[at + 1] & 0x38) == 0x10) return true;
    }
    return false;
}

bool looksLikeReturnAddress(const MinidumpFile& dump, ModuleImages& images, uint64_t word) {
    const ModuleEntry* module = dump.moduleAt(word);
    if (!module) return false;
    const uint32_t rva = static_cast<uint32_t>(word - module->base);
    const PeImage* image = images.image(*module);
    // Without the image: anywhere past the headers, the first page.
    if (!image) return rva >= 0x1000;
    return image->isCode(rva) && followsCall(*image, rva);
}

// The next word at or above `from` that looks like a return address becomes
// the caller: its instruction pointer, and the stack pointer just above it.
bool scanForCaller(const MinidumpFile& dump, const MemoryReader& memory, ModuleImages& images, uint64_t from,
                   uint64_t stackEnd, Amd64Context& registers) {
    uint64_t at = from & ~uint64_t(7);
    for (size_t words = 0; words < MaximumScanWords && at < stackEnd && stackEnd - at >= 8; ++words, at += 8) {
        uint64_t word = 0;
        if (!memory.readU64(at, word)) return false;
        if (!looksLikeReturnAddress(dump, images, word)) continue;
        registers.rip = word;
        registers.gp[RspIndex] = at + 8;
        return true;
    }
    return false;
}

}  // namespace

std::vector<Frame> walkStack(const MinidumpFile& dump, const MemoryReader& memory, ModuleImages& images,
                             const ThreadEntry* thread, const Amd64Context& start, size_t maximumFrames) {
    std::vector<Frame> frames;
    if (maximumFrames == 0) return frames;
    Amd64Context registers = start;
    frames.push_back({registers.rip, registers.rsp(), FrameOrigin::Context});
    const uint64_t stackEnd = thread && thread->stackSize != 0 ? thread->stackStart + thread->stackSize : UINT64_MAX;
    while (frames.size() < maximumFrames) {
        Amd64Context caller = registers;
        FrameOrigin origin = FrameOrigin::Unwound;
        const ModuleEntry* module = dump.moduleAt(registers.rip);
        const PeImage* image = module ? images.image(*module) : nullptr;
        bool unwound = image && unwindFrame(*image, module->base, memory, caller) != UnwindStep::Failed;
        if (unwound && caller.rip == 0) break;  // the first frame of the thread
        // A caller below its callee, or off the stack, is the sign of data that does not fit the code.
        if (unwound && (caller.rsp() <= registers.rsp() || caller.rsp() > stackEnd)) unwound = false;
        if (!unwound) {
            caller = registers;
            origin = FrameOrigin::Scanned;
            if (!scanForCaller(dump, memory, images, registers.rsp(), stackEnd, caller)) break;
        }
        frames.push_back({caller.rip, caller.rsp(), origin});
        registers = caller;
    }
    return frames;
}

}  // namespace minidump
