// A thread's stack as frames: unwound exactly through the unwind information
// of the modules' images where they are found, and found by scanning the
// stack for return addresses where they are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/minidump/Amd64Unwind.h"
#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/ModuleImages.h"

namespace minidump {

enum class FrameOrigin {
    Context,  // the instruction pointer of the context the walk starts from
    Unwound,  // the caller that the unwind information (or a leaf's return address) gives
    Scanned,  // a word on the stack that looks like a return address; may be stale
};

struct Frame {
    uint64_t instruction = 0;   // the instruction pointer; for callers, the return address
    uint64_t stackPointer = 0;  // the frame's stack pointer
    FrameOrigin origin = FrameOrigin::Context;
};

// A walk ends after this many frames.
constexpr size_t MaximumFrames = 256;
// A scan for the next return address reads at most this many stack words.
constexpr size_t MaximumScanWords = 8192;

// What the walks of one dump may do together. Each walk scans its stack
// upwards and never the same word twice, so walks of threads with stacks of
// their own stay within the dump's size; threads that share their stack or
// their context in a crafted dump would multiply the work, and the budget
// ends them instead. A stack word scanned costs one unit, a frame
// FrameCost.
class WalkBudget {
public:
    static constexpr uint64_t FrameCost = 16;
    // Twice the dump's size in words (the crashing thread may be walked
    // twice: from the exception's context and as the writer's), and a
    // million units beside.
    explicit WalkBudget(const MinidumpFile& dump);
    explicit WalkBudget(uint64_t units) : left_(units) {}
    // False, taking nothing, when fewer units are left.
    bool take(uint64_t units);
    bool spent() const { return spent_; }

private:
    uint64_t left_;
    bool spent_ = false;
};

// The stack that a walk from this stack pointer goes up: the thread's own
// when it holds the pointer; else the captured memory that does (another
// thread's stack: Wine's writer gives the thread that writes the dump the
// exception's context); else the thread's stack as its entry gives it, or
// no bound without one.
struct StackBounds {
    uint64_t start = 0, end = UINT64_MAX;
    bool ownStack = false;  // the thread's own stack holds the pointer
    bool captured = false;  // the bounds are those of captured memory that holds the pointer
};
StackBounds stackHolding(const MemoryReader& memory, const ThreadEntry* thread, uint64_t stackPointer);

// Walks from the registers of a context, within the stack that holds the
// context's stack pointer. Every frame's stack pointer is above the one
// before it, so a walk always ends. A leaf's return address (a frame in no
// function of its image's exception directory) counts only when it lies in
// a module's code; else the caller is scanned for. With a budget, the walk
// also ends when the budget is spent.
std::vector<Frame> walkStack(const MinidumpFile& dump, const MemoryReader& memory, ModuleImages& images,
                             const ThreadEntry* thread, const Amd64Context& start, size_t maximumFrames = MaximumFrames,
                             WalkBudget* budget = nullptr);

}  // namespace minidump
