// Runs a call with only so much stack left on the calling thread and tells
// how deep the call went: the stack below the caller is filled with a
// pattern first and read back afterwards. Test code only; a thread that may
// be dumped meanwhile is fine, as the dump only reads its stack.
#pragma once

#include <windows.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>

#include "velmor/lumo/Compiler.h"

namespace zefr_stack {

struct StackUse {
    bool positioned = false;  // the thread had more stack than asked to leave
    size_t left = 0;          // from the call's frame down to the floor
    size_t used = 0;          // how far below that frame the call wrote
    bool reachedFloor = false;
};

constexpr unsigned char FillPattern = 0xA5;
// The part just below the measuring frame that the filling itself uses; a
// call never uses less than this, so it goes uncounted.
constexpr size_t FillMargin = 512;

// The lowest address the thread may write before the system raises a stack
// overflow: as Wine and Windows lay a thread's stack out, the reservation's
// bottom page is never usable, the guard page lies above it, and above that
// the thread's guarantee (SetThreadStackGuarantee) is kept back as well.
inline uintptr_t stackFloor() {
    // The reservation that holds this frame is the thread's stack.
    MEMORY_BASIC_INFORMATION region = {};
    VirtualQuery(&region, &region, sizeof(region));
    uintptr_t low = reinterpret_cast<uintptr_t>(region.AllocationBase);
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    ULONG guarantee = 0;  // 0 asks for the current guarantee
    SetThreadStackGuarantee(&guarantee);
    return low + 2 * static_cast<uintptr_t>(system.dwPageSize) + guarantee;
}

using ProbedCall = void (*)(void* context);

// Downwards, page after page, as the stack grows.
LUMO_NOINLINE inline void fillStack(uintptr_t floor, uintptr_t top) {
    for (volatile unsigned char* p = reinterpret_cast<unsigned char*>(top);
         p > reinterpret_cast<unsigned char*>(floor);)
        *--p = FillPattern;
}

LUMO_NOINLINE inline uintptr_t lowestWritten(uintptr_t floor, uintptr_t top) {
    const volatile unsigned char* p = reinterpret_cast<const unsigned char*>(floor);
    while (reinterpret_cast<uintptr_t>(p) < top && *p == FillPattern) ++p;
    return reinterpret_cast<uintptr_t>(p);
}

LUMO_NOINLINE inline StackUse measureCall(uintptr_t floor, ProbedCall call, void* context) {
    volatile char frame = 0;
    uintptr_t here = reinterpret_cast<uintptr_t>(&frame);
    uintptr_t top = here - FillMargin;
    fillStack(floor, top);
    call(context);
    uintptr_t lowest = lowestWritten(floor, top);
    StackUse use;
    use.positioned = true;
    use.left = here - floor;
    use.used = here - lowest;
    use.reachedFloor = lowest == floor;
    return use;
}

// Calls call(context) from a frame about `left` bytes above the floor.
LUMO_NOINLINE inline StackUse callWithStackLeft(size_t left, ProbedCall call, void* context) {
    volatile char frame = 0;
    uintptr_t here = reinterpret_cast<uintptr_t>(&frame);
    uintptr_t floor = stackFloor();
    if (here < floor + left + 4096) return StackUse();
    // The frames between here and the measuring one take a little more.
    volatile char* drop = static_cast<volatile char*>(_alloca(here - floor - left));
    drop[0] = 0;
    return measureCall(floor, call, context);
}

}  // namespace zefr_stack
