/*
 * Cuts a window of memory around an address and feeds it to the minidump writer. The two functions
 * share one MemoryRange: prepareMemoryRange sets its bounds before the writer starts, and the
 * callback marks it once it is given out. The step counter is left for the caller to set.
 */
#include "handler/MinidumpWriterCallback.h"

namespace ZEFR {

namespace {
constexpr uint64_t HalfWindow = 128;
}

bool prepareMemoryRange(uint64_t instructionPointer, MemoryRange& range) noexcept {
    MEMORY_BASIC_INFORMATION region = {};
    if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(instructionPointer)), &region,
                     sizeof(region)) == 0)
        return false;
    if (region.State != MEM_COMMIT) return false;
    uint64_t regionStart = reinterpret_cast<uintptr_t>(region.BaseAddress);
    uint64_t regionEnd = regionStart + region.RegionSize;
    uint64_t start = instructionPointer >= HalfWindow ? instructionPointer - HalfWindow : 0;
    // Within 128 bytes of the top of the address space the sum wraps, so the end stops at the
    // maximum.
    uint64_t end = instructionPointer + HalfWindow < instructionPointer ? UINT64_MAX : instructionPointer + HalfWindow;
    // For address 0x10010 in a region from 0x10000 to 0x11000, the window 0xFF90 to 0x10090
    // shrinks to 0x10000 to 0x10090, size 0x90.
    if (start < regionStart) start = regionStart;
    if (end > regionEnd) end = regionEnd;
    range.base = start;
    range.size = static_cast<uint32_t>(end - start);
    range.handedOut = false;
    return true;
}

BOOL CALLBACK minidumpWriterCallback(PVOID parameter, const PMINIDUMP_CALLBACK_INPUT input,
                                     PMINIDUMP_CALLBACK_OUTPUT output) {
    if (!input) return FALSE;
    auto* range = static_cast<MemoryRange*>(parameter);
    if (range && range->steps) InterlockedIncrement(range->steps);
    switch (input->CallbackType) {
    case ModuleCallback:
    case ThreadCallback:
    case IncludeThreadCallback:
    case IncludeModuleCallback: return TRUE;
    case MemoryCallback: {
        // The writer keeps asking for memory until it is refused, so a range already handed out
        // must give FALSE.
        if (!range || !output || range->handedOut) return FALSE;
        output->MemoryBase = range->base;
        output->MemorySize = range->size;
        range->handedOut = true;
        return TRUE;
    }
    case CancelCallback:
        if (output) {
            output->CheckCancel = FALSE;
            output->Cancel = FALSE;
        }
        return TRUE;
    default:  // extended thread, and everything newer than cancel
        return FALSE;
    }
}

}  // namespace ZEFR
