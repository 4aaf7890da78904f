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

// Walks from the registers of a context. The thread's dumped stack bounds
// the walk; every frame's stack pointer is above the one before it, so a
// walk always ends.
std::vector<Frame> walkStack(const MinidumpFile& dump, const MemoryReader& memory, ModuleImages& images,
                             const ThreadEntry* thread, const Amd64Context& start,
                             size_t maximumFrames = MaximumFrames);

}  // namespace minidump
