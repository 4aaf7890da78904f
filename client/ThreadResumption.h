// Undoes the crash server's suspension of this process when the server dies
// in the middle of a dump request.
//
// The server suspends every thread of the process when it takes a request,
// except the one that the registration named (the watcher), and resumes them
// when the dump ends. A server that dies before that leaves them suspended:
// the requesting thread's wait for the outcome can never end. The watcher,
// which the server left running, then resumes them itself.
//
// Everything here runs while other threads of the process are suspended at
// unknown points, some perhaps holding the heap's lock or the loader's:
// no heap, no locks, no module loading; threads are listed from the system's
// process list into address space reserved at registration.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

struct VirtualMemoryTraits {
    using pointer = void*;
    static pointer empty() noexcept { return nullptr; }
    static bool isValid(pointer value) noexcept { return value != nullptr; }
    static void close(pointer value) noexcept { ::VirtualFree(value, 0, MEM_RELEASE); }
};
using UniqueVirtualMemory = velmor::lumo::osdep::UniqueResource<VirtualMemoryTraits>;

// The ids of this process's threads, listed without the heap.
class ThreadList {
public:
    // Reserves the address space and commits a first part of it; false when
    // the system gives neither or has no process list.
    bool prepare() noexcept;

    // Lists the process's threads and calls visit(thread id) for each; false
    // when no list could be made (then visit is never called).
    template <class Visit>
    bool forEach(Visit&& visit) noexcept {
        const unsigned char* threads = nullptr;
        ULONG count = 0;
        if (!listOwnThreads(threads, count)) return false;
        for (ULONG i = 0; i < count; ++i) visit(threadIdAt(threads, i));
        return true;
    }

private:
    bool listOwnThreads(const unsigned char*& threads, ULONG& count) noexcept;
    static DWORD threadIdAt(const unsigned char* threads, ULONG index) noexcept;

    using QuerySystemInformation = LONG(WINAPI*)(ULONG informationClass, void* buffer, ULONG size, ULONG* returned);

    QuerySystemInformation query_ = nullptr;  // ntdll's
    UniqueVirtualMemory region_;
    size_t committed_ = 0;
};

class ThreadResumption {
public:
    // At registration, before the watcher runs. False when the thread list
    // or the event cannot be had.
    bool prepare() noexcept;

    // The requesting thread, before the request goes out: notes the threads
    // that the host itself holds suspended, which stay so, and marks the
    // request outstanding.
    void beginRequest() noexcept;
    // The requesting thread, once the outcome is known: when the watcher
    // took the request over, waits (bounded) until it has resumed every
    // thread, so that the host's callbacks meet a running process.
    void endRequest() noexcept;

    // The watcher, once, when the server's process has ended. With a request
    // outstanding, resumes each other thread of the process as often as it
    // is suspended beyond what beginRequest found; otherwise does nothing.
    void onServerEnded() noexcept;

    // Threads whose host suspension is remembered; the rest count as running.
    static constexpr size_t HeldCapacity = 64;

private:
    enum State : LONG { Idle, Outstanding, Resuming, Resumed };
    struct Held {
        DWORD threadId;
        DWORD count;
    };
    DWORD heldCount(DWORD threadId) const noexcept;

    ThreadList requestList_;  // the requesting thread's
    ThreadList watcherList_;  // the watcher's: the two may overlap
    Held held_[HeldCapacity] = {};
    size_t heldSize_ = 0;
    volatile LONG state_ = Idle;
    velmor::lumo::osdep::UniqueHandle resumed_;
};

// How long a request's end waits for the watcher's resumption.
constexpr DWORD ResumptionBound = 5000;

}  // namespace ZEFR
