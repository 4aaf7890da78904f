#include "tools/minidump/StackWalk.h"

namespace minidump {
namespace {

constexpr size_t RspIndex = 4;
// Without the image, code is taken to begin past the headers, the first page.
constexpr uint32_t FirstCodeRva = 0x1000;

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

// The address lies in code of a module: a section of code where the image
// is at hand, past the module's first page where it is not.
bool inModuleCode(const MinidumpFile& dump, ModuleImages& images, uint64_t address, bool mustFollowCall) {
    const ModuleEntry* module = dump.moduleAt(address);
    if (!module) return false;
    const uint32_t rva = static_cast<uint32_t>(address - module->base);
    const PeImage* image = images.image(*module);
    if (!image) return rva >= FirstCodeRva;
    return image->isCode(rva) && (!mustFollowCall || followsCall(*image, rva));
}

// The next word at or above `from` that looks like a return address becomes
// the caller: its instruction pointer, and the stack pointer just above it.
bool scanForCaller(const MinidumpFile& dump, const MemoryReader& memory, ModuleImages& images, uint64_t from,
                   uint64_t stackEnd, Amd64Context& registers, WalkBudget* budget) {
    uint64_t at = from & ~uint64_t(7);
    for (size_t words = 0; words < MaximumScanWords && at < stackEnd && stackEnd - at >= 8; ++words, at += 8) {
        if (budget && !budget->take(1)) return false;
        uint64_t word = 0;
        if (!memory.readU64(at, word)) return false;
        if (!inModuleCode(dump, images, word, true)) continue;
        registers.rip = word;
        registers.gp[RspIndex] = at + 8;
        return true;
    }
    return false;
}

}  // namespace

WalkBudget::WalkBudget(const MinidumpFile& dump) : left_(2 * (dump.fileSize / 8) + (uint64_t(1) << 20)) {}

bool WalkBudget::take(uint64_t units) {
    if (units > left_) {
        spent_ = true;
        return false;
    }
    left_ -= units;
    return true;
}

StackBounds stackHolding(const MemoryReader& memory, const ThreadEntry* thread, uint64_t stackPointer) {
    StackBounds bounds;
    if (thread && thread->stackSize != 0) {
        bounds.start = thread->stackStart;
        bounds.end = thread->stackStart + thread->stackSize;
        if (stackPointer >= bounds.start && stackPointer - bounds.start < thread->stackSize) {
            bounds.ownStack = bounds.captured = true;
            return bounds;
        }
    }
    if (std::optional<AddressRange> around = memory.capturedAround(stackPointer)) {
        bounds.start = around->start;
        bounds.end = around->end;
        bounds.captured = true;
    }
    return bounds;
}

std::vector<Frame> walkStack(const MinidumpFile& dump, const MemoryReader& memory, ModuleImages& images,
                             const ThreadEntry* thread, const Amd64Context& start, size_t maximumFrames,
                             WalkBudget* budget) {
    std::vector<Frame> frames;
    if (maximumFrames == 0 || (budget && !budget->take(WalkBudget::FrameCost))) return frames;
    Amd64Context registers = start;
    frames.push_back({registers.rip, registers.rsp(), FrameOrigin::Context});
    const uint64_t stackEnd = stackHolding(memory, thread, start.rsp()).end;
    while (frames.size() < maximumFrames) {
        if (budget && !budget->take(WalkBudget::FrameCost)) break;
        Amd64Context caller = registers;
        FrameOrigin origin = FrameOrigin::Unwound;
        const ModuleEntry* module = dump.moduleAt(registers.rip);
        const PeImage* image = module ? images.image(*module) : nullptr;
        const UnwindStep step = image ? unwindFrame(*image, module->base, memory, caller) : UnwindStep::Failed;
        bool unwound = step != UnwindStep::Failed;
        if (unwound && caller.rip == 0) break;  // the first frame of the thread
        // A caller below its callee, or off the stack, is the sign of data that does not fit the code.
        if (unwound && (caller.rsp() <= registers.rsp() || caller.rsp() > stackEnd)) unwound = false;
        // A function without an entry need not be a leaf: ___chkstk_ms and
        // hand-written code push registers first, and what is then at the
        // stack pointer is a pushed value, not the return address.
        if (unwound && step == UnwindStep::Leaf && !inModuleCode(dump, images, caller.rip, false)) unwound = false;
        if (!unwound) {
            caller = registers;
            origin = FrameOrigin::Scanned;
            if (!scanForCaller(dump, memory, images, registers.rsp(), stackEnd, caller, budget)) break;
        }
        frames.push_back({caller.rip, caller.rsp(), origin});
        registers = caller;
    }
    return frames;
}

}  // namespace minidump
