#include "velmor/lumo/osdep/TaskMemory.h"

#include "velmor/lumo/osdep/LoadSystemLibrary.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace velmor::lumo::osdep {

namespace {

using Allocate = void*(WINAPI*)(SIZE_T);
using Reallocate = void*(WINAPI*)(void*, SIZE_T);
using Free = void(WINAPI*)(void*);

struct TaskAllocator {
    HMODULE module;
    Allocate allocate;
    Reallocate reallocate;
    Free free;
};

// The API set first (Windows 8 and later: combase.dll), then ole32.dll.
const wchar_t* const Candidates[] = {L"api-ms-win-core-com-l1-1-0.dll", L"ole32.dll"};

// Filled once by the search, whatever it finds; from then on it never
// changes, and its module is never unloaded.
TaskAllocator resolved = {};
INIT_ONCE searched = INIT_ONCE_STATIC_INIT;

template <class Function>
Function lookUp(HMODULE module, const char* name) noexcept {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

BOOL CALLBACK search(INIT_ONCE*, void*, void**) noexcept {
    for (const wchar_t* name : Candidates) {
        UniqueModule module(LoadSystemLibrary(name, LibrarySource::SystemFolderOnly));
        if (!module) continue;
        TaskAllocator found = {module.get(), lookUp<Allocate>(module.get(), "CoTaskMemAlloc"),
                               lookUp<Reallocate>(module.get(), "CoTaskMemRealloc"),
                               lookUp<Free>(module.get(), "CoTaskMemFree")};
        if (found.allocate != nullptr && found.reallocate != nullptr && found.free != nullptr) {
            resolved = found;
            module.release();  // kept loaded for the blocks still to be freed
            return TRUE;
        }
    }
    return TRUE;  // none: every allocation fails, as without memory
}

// Threads that come here during the one search wait for it; later calls
// only read that it is done.
const TaskAllocator* allocator() noexcept {
    InitOnceExecuteOnce(&searched, &search, nullptr, nullptr);
    return resolved.module != nullptr ? &resolved : nullptr;
}

}  // namespace

void* allocateTaskMemory(size_t bytes) noexcept {
    const TaskAllocator* found = allocator();
    return found != nullptr ? found->allocate(bytes) : nullptr;
}

void* reallocateTaskMemory(void* block, size_t bytes) noexcept {
    const TaskAllocator* found = allocator();
    return found != nullptr ? found->reallocate(block, bytes) : nullptr;
}

void freeTaskMemory(void* block) noexcept {
    if (block == nullptr) return;
    // A block exists, so the search is done: this loads nothing.
    if (const TaskAllocator* found = allocator()) found->free(block);
}

HMODULE taskMemoryModule() noexcept {
    // Before the first allocation the search has not run: nothing is loaded.
    BOOL pending = FALSE;
    if (!InitOnceBeginInitialize(&searched, INIT_ONCE_CHECK_ONLY, &pending, nullptr) || pending) return nullptr;
    return resolved.module;
}

}  // namespace velmor::lumo::osdep
