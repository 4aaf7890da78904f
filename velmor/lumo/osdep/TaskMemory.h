#pragma once
// COM task memory (CoTaskMemAlloc, CoTaskMemRealloc, CoTaskMemFree), taken
// from the module where the system loads the least with it.
//
// The library does not import ole32.dll, which imports the user-interface
// libraries (user32, gdi32) and with them half a dozen more modules. From
// Windows 8 on the three functions live in combase.dll, reached through the
// API set api-ms-win-core-com-l1-1-0, which needs none of those; where the
// API set does not exist (Windows 7) they come from ole32.dll. Either is
// loaded from the system folder on the first allocation, never from the
// current directory or PATH, and stays loaded until the process ends, so a
// block freed later always reaches the allocator that made it. (Wine's
// combase imports user32 and gdi32 itself: there both load as many modules.)
#include <windows.h>

#include <cstddef>

namespace velmor::lumo::osdep {

// CoTaskMemAlloc; null when the memory, or the module, cannot be had. The
// first call loads the module: never call it under the loader lock.
void* allocateTaskMemory(size_t bytes) noexcept;
// CoTaskMemRealloc; null, with the block kept, when it cannot grow. A null
// block is a new allocation.
void* reallocateTaskMemory(void* block, size_t bytes) noexcept;
// CoTaskMemFree; null does nothing. Loads nothing: a block that is not null
// came from allocateTaskMemory or reallocateTaskMemory.
void freeTaskMemory(void* block) noexcept;

// The module the three functions come from, or null before the first
// allocation (or when none could be loaded).
HMODULE taskMemoryModule() noexcept;

}  // namespace velmor::lumo::osdep
