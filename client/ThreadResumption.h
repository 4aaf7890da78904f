// Undoes the crash server's suspension of this process when the server dies
// in the middle of a dump request.
//
// The server suspends every thread of the process when it takes a request,
// except the one that the registration named (the watcher), and resumes them
// when the dump ends. A server that dies before that leaves them suspended:
// the requesting thread's wait for the outcome can never end. The watcher,
// which the server left running, then resumes them itself. It does the same
// for a server that lives but holds the process suspended while its dump
// makes no progress for HeldWithoutProgressBound (a server stopped or hung):
// that dump counts as failed.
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

// How long the server may hold this process suspended for one dump while
// the dump makes no progress, before the watcher resumes the process and the
// dump counts as failed. Measured from the last change the watcher saw in
// the dump directory (the sizes and write times of its entries: the growing
// dump), sampled every WatchIntervalMilliseconds; where the directory cannot
// be listed, from the request. A full-memory dump of a large process writes
// for minutes but never pauses this long between two writes; a server
// stopped or hung for longer than this is not coming back in time to help.
constexpr DWORD HeldWithoutProgressBound = 60000;
constexpr DWORD WatchIntervalMilliseconds = 1000;

// A fingerprint of a directory's entries (their sizes and last-write
// times), read through a handle opened beforehand into memory reserved
// beforehand: it changes whenever a file in it grows or is written.
class DirectoryFingerprint {
public:
    // Opens the directory for listing; false when it cannot be.
    bool prepare(const wchar_t* directory) noexcept;
    bool prepared() const noexcept { return directory_ && buffer_; }
    // False when the directory cannot be listed now.
    bool read(uint64_t& fingerprint) noexcept;

private:
    static constexpr size_t BufferSize = 64u << 10;
    static constexpr int MaximumListingCalls = 64;
    velmor::lumo::osdep::UniqueHandle directory_;
    UniqueVirtualMemory buffer_;
};

class ThreadResumption {
public:
    // At registration, before the watcher runs. False when the thread list
    // or the event cannot be had.
    bool prepare() noexcept;
    // Also at registration, once the directory the server writes this
    // process's dumps into is known: the progress of a dump is watched there.
    // Without it (or when it cannot be opened) the bound runs from the
    // request.
    void watchDumpDirectory(const wchar_t* directory) noexcept;

    // The requesting thread, before the request goes out: notes the threads
    // that the host itself holds suspended, which stay so, and marks the
    // request outstanding.
    void beginRequest() noexcept;
    // The requesting thread, once the outcome is known: when the watcher
    // took the request over, waits (bounded) until it has resumed every
    // thread, so that the host's callbacks meet a running process. True when
    // the watcher resumed the process because the server held it too long:
    // the dump counts as failed, whatever the server says later.
    bool endRequest() noexcept;

    // The watcher's wait between two calls of onWatch.
    static constexpr DWORD watchInterval() noexcept { return WatchIntervalMilliseconds; }
    // The watcher, whenever its wait ends without an event, with the tick
    // count of now. With a request outstanding whose dump has made no
    // progress for HeldWithoutProgressBound, resumes the process as
    // onServerEnded does; true when it did.
    bool onWatch(ULONGLONG now) noexcept;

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
    // The watcher, once it has taken an outstanding request over.
    void resumeOthers() noexcept;

    ThreadList requestList_;  // the requesting thread's
    ThreadList watcherList_;  // the watcher's: the two may overlap
    Held held_[HeldCapacity] = {};
    size_t heldSize_ = 0;
    volatile LONG state_ = Idle;
    volatile LONG request_ = 0;      // counts requests: the watcher sees a new one
    volatile LONG heldTooLong_ = 0;  // the watcher resumed the last request past the bound
    velmor::lumo::osdep::UniqueHandle resumed_;

    // The watcher's own.
    DirectoryFingerprint dumpDirectory_;
    LONG watchedRequest_ = 0;
    uint64_t lastFingerprint_ = 0;
    ULONGLONG lastProgress_ = 0;
};

// How long a request's end waits for the watcher's resumption.
constexpr DWORD ResumptionBound = 5000;

}  // namespace ZEFR
