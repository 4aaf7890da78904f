// Every C++ allocation of this test program on pages of its own, which stay
// reserved and inaccessible once freed: a later read or write of freed
// memory faults at once instead of reading whatever moved in.
#include <windows.h>

#include <cstddef>
#include <new>

namespace {

constexpr size_t PageSize = 4096;
// Keeps the object 16-byte aligned after the size field.
constexpr size_t HeaderSize = 16;

void* allocate(size_t size) noexcept {
    size_t bytes = (size + HeaderSize + PageSize - 1) / PageSize * PageSize;
    void* base = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!base) return nullptr;
    *static_cast<size_t*>(base) = bytes;
    return static_cast<char*>(base) + HeaderSize;
}

void release(void* pointer) noexcept {
    if (!pointer) return;
    void* base = static_cast<char*>(pointer) - HeaderSize;
    size_t bytes = *static_cast<size_t*>(base);
    // Decommitted but still reserved: the address is never handed out again.
    VirtualFree(base, bytes, MEM_DECOMMIT);
}

void* allocateOrThrow(size_t size) {
    void* pointer = allocate(size);
    if (!pointer) throw std::bad_alloc();
    return pointer;
}

}  // namespace

void* operator new(size_t size) { return allocateOrThrow(size); }
void* operator new[](size_t size) { return allocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
