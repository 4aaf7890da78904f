// A wait of the system's thread pool that turns a signalled object into a
// notification on the server's queue (an I/O completion port used only as a
// queue). The notification carries what and whose, never a pointer, so a
// notification that arrives after its owner is gone is simply not found.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

namespace ZEFR::server {

// Completion keys of the server's queue.
enum QueueKey : ULONG_PTR {
    KeyObject = 2,   // bytes: WaitKind (0x100 added on a time-out); overlapped: the owner's id
    KeyCommand = 3,  // overlapped: a std::string* with one line of input, owned by the receiver
    KeyEndOfInput = 4,
    KeyQuit = 5,  // bytes: the StopReason
};

enum WaitKind : DWORD {
    WaitDumpRequest = 1,
    WaitMessageRead = 2,
    WaitClientEnded = 3,
    WaitWriterEnded = 4,
    WaitIoDone = 5,  // the owner is the id of the I/O operation
};

class RegisteredWait {
public:
    RegisteredWait() = default;
    RegisteredWait(RegisteredWait&& other) noexcept : wait_(other.wait_), target_(std::move(other.target_)) {
        other.wait_ = nullptr;
    }
    RegisteredWait& operator=(RegisteredWait&& other) noexcept {
        if (this != &other) {
            reset();
            wait_ = other.wait_;
            other.wait_ = nullptr;
            target_ = std::move(other.target_);
        }
        return *this;
    }
    RegisteredWait(const RegisteredWait&) = delete;
    RegisteredWait& operator=(const RegisteredWait&) = delete;
    ~RegisteredWait() { reset(); }

    // Posts (KeyObject, kind, owner) each time the object is signalled, or only
    // once. False when the system refused the wait.
    bool start(HANDLE port, HANDLE object, DWORD kind, uint64_t owner, bool once) {
        reset();
        target_.reset(new Target{port, kind, owner});
        if (!RegisterWaitForSingleObject(&wait_, object, &RegisteredWait::signalled, target_.get(), INFINITE,
                                         once ? WT_EXECUTEONLYONCE : WT_EXECUTEDEFAULT)) {
            wait_ = nullptr;
            target_.reset();
            return false;
        }
        return true;
    }

    // Ends the wait; returns once no callback runs any more.
    void reset() noexcept {
        if (wait_ != nullptr) UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);
        wait_ = nullptr;
        target_.reset();
    }

private:
    struct Target {
        HANDLE port;
        DWORD kind;
        uint64_t owner;
    };

    static void CALLBACK signalled(void* context, BOOLEAN timedOut) {
        Target* target = static_cast<Target*>(context);
        PostQueuedCompletionStatus(target->port, target->kind | (timedOut ? 0x100u : 0u), KeyObject,
                                   reinterpret_cast<OVERLAPPED*>(static_cast<uintptr_t>(target->owner)));
    }

    HANDLE wait_ = nullptr;
    std::unique_ptr<Target> target_;
};

}  // namespace ZEFR::server
