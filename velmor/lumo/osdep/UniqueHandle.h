#pragma once
// Owners of Windows resources: each type acquires and releases its resource in
// one place, so no exit path needs its own CloseHandle.
#include <windows.h>
#include <objbase.h>

#include "velmor/lumo/Compiler.h"
#include "velmor/lumo/osdep/TaskMemory.h"

namespace velmor::lumo::osdep {

// Movable, not copyable owner of one resource value described by Traits:
//   using pointer = ...;            the resource value type
//   static pointer empty();         the value that owns nothing
//   static bool isValid(pointer);   whether a value is owned
//   static void close(pointer);     release an owned value
template <class Traits>
class UniqueResource {
public:
    using pointer = typename Traits::pointer;

    UniqueResource() noexcept : value_(Traits::empty()) {}
    explicit UniqueResource(pointer value) noexcept : value_(value) {}
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    ~UniqueResource() { reset(); }

    pointer get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return Traits::isValid(value_); }

    // Gives up ownership without releasing.
    pointer release() noexcept {
        pointer value = value_;
        value_ = Traits::empty();
        return value;
    }

    // A reset to the value already owned keeps it. Releasing keeps the
    // thread's last error, so an owner that goes out of scope on an error path
    // never hides the error that the caller is about to read.
    void reset(pointer value = Traits::empty()) noexcept {
        if (value == value_) return;
        pointer old = value_;
        value_ = value;
        if (Traits::isValid(old)) {
            DWORD lastError = ::GetLastError();
            Traits::close(old);
            ::SetLastError(lastError);
        }
    }

    // Releases what is owned and hands out the slot for an output parameter.
    pointer* put() noexcept {
        reset();
        return &value_;
    }

private:
    pointer value_;
};

struct HandleTraits {
    using pointer = HANDLE;
    static pointer empty() noexcept { return nullptr; }
    static bool isValid(pointer value) noexcept { return value != nullptr && value != INVALID_HANDLE_VALUE; }
    static void close(pointer value) noexcept { ::CloseHandle(value); }
};

struct FindHandleTraits {
    using pointer = HANDLE;
    static pointer empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool isValid(pointer value) noexcept { return value != nullptr && value != INVALID_HANDLE_VALUE; }
    static void close(pointer value) noexcept { ::FindClose(value); }
};

struct ModuleTraits {
    using pointer = HMODULE;
    static pointer empty() noexcept { return nullptr; }
    static bool isValid(pointer value) noexcept { return value != nullptr; }
    static void close(pointer value) noexcept { ::FreeLibrary(value); }
};

struct RegKeyTraits {
    using pointer = HKEY;
    static pointer empty() noexcept { return nullptr; }
    static bool isValid(pointer value) noexcept { return value != nullptr; }
    static void close(pointer value) noexcept { ::RegCloseKey(value); }
};

struct LocalMemoryTraits {
    using pointer = HLOCAL;
    static pointer empty() noexcept { return nullptr; }
    static bool isValid(pointer value) noexcept { return value != nullptr; }
    static void close(pointer value) noexcept { ::LocalFree(value); }
};

struct TaskMemoryTraits {
    using pointer = void*;
    static pointer empty() noexcept { return nullptr; }
    static bool isValid(pointer value) noexcept { return value != nullptr; }
    static void close(pointer value) noexcept { freeTaskMemory(value); }
};

struct VirtualMemoryTraits {
    using pointer = void*;
    static pointer empty() noexcept { return nullptr; }
    static bool isValid(pointer value) noexcept { return value != nullptr; }
    static void close(pointer value) noexcept { ::VirtualFree(value, 0, MEM_RELEASE); }
};

// Any kernel handle; null and INVALID_HANDLE_VALUE both count as empty.
using UniqueHandle = UniqueResource<HandleTraits>;
// A FindFirstFile search.
using UniqueFindHandle = UniqueResource<FindHandleTraits>;
// A module loaded with LoadLibrary.
using UniqueModule = UniqueResource<ModuleTraits>;
// An open registry key.
using UniqueRegKey = UniqueResource<RegKeyTraits>;
// Memory the system allocated with LocalAlloc (FormatMessage buffers and the like).
using UniqueLocalMemory = UniqueResource<LocalMemoryTraits>;
// COM task memory (CoTaskMemAlloc, or osdep/TaskMemory.h).
using UniqueTaskMemory = UniqueResource<TaskMemoryTraits>;
// Pages reserved and committed with VirtualAlloc.
using UniqueVirtualMemory = UniqueResource<VirtualMemoryTraits>;

// A critical section that lives exactly as long as this object. It stays at
// one address, so it is neither copyable nor movable.
class LUMO_CAPABILITY("mutex") CriticalSection {
public:
    CriticalSection() noexcept { ::InitializeCriticalSection(&section_); }
    explicit CriticalSection(DWORD spinCount) noexcept {
        ::InitializeCriticalSectionAndSpinCount(&section_, spinCount);
    }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    ~CriticalSection() { ::DeleteCriticalSection(&section_); }

    void enter() noexcept LUMO_ACQUIRE() { ::EnterCriticalSection(&section_); }
    bool tryEnter() noexcept LUMO_TRY_ACQUIRE(true) { return ::TryEnterCriticalSection(&section_) != FALSE; }
    void leave() noexcept LUMO_RELEASE() { ::LeaveCriticalSection(&section_); }
    CRITICAL_SECTION* get() noexcept { return &section_; }

private:
    CRITICAL_SECTION section_;
};

// Holds a critical section from construction to destruction.
class LUMO_SCOPED_CAPABILITY CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& section) noexcept LUMO_ACQUIRE(section) : section_(section.get()) {
        ::EnterCriticalSection(section_);
    }
    explicit CriticalSectionLock(CRITICAL_SECTION& section) noexcept : section_(&section) {
        ::EnterCriticalSection(section_);
    }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
    ~CriticalSectionLock() LUMO_RELEASE() { ::LeaveCriticalSection(section_); }

private:
    CRITICAL_SECTION* section_;
};

}  // namespace velmor::lumo::osdep
