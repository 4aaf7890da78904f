// Keeps every thread of another process suspended while this object lives.
// The server suspends a client when it takes its dump request, so that a
// client whose dump waits for a free writer cannot run out of its own wait
// (a suspended thread's wait does not end until it runs again), and so that
// the dump shows one consistent moment. The one thread the client named is
// left running: should this server die before it resumes the rest, that
// thread resumes them.
#pragma once

#include <windows.h>

#include <vector>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class SuspendedThreads {
public:
    SuspendedThreads() = default;
    SuspendedThreads(SuspendedThreads&&) = default;
    SuspendedThreads& operator=(SuspendedThreads&& other) noexcept {
        resumeAll();
        threads_ = std::move(other.threads_);
        return *this;
    }
    SuspendedThreads(const SuspendedThreads&) = delete;
    SuspendedThreads& operator=(const SuspendedThreads&) = delete;
    ~SuspendedThreads() { resumeAll(); }

    // Suspends the threads of the process that exist now, except the thread
    // left running (0: none; an id that is no thread of the process leaves
    // none running). Threads it cannot open or suspend are left running.
    static SuspendedThreads suspendProcess(DWORD processId, DWORD threadLeftRunning = 0);

    // The same for thread ids taken earlier (a snapshot's): each is opened
    // and suspended only when the thread of that id belongs to the process
    // now, so that an id given meanwhile to a thread of another process is
    // never suspended.
    static SuspendedThreads suspendThreads(DWORD processId, const std::vector<DWORD>& threadIds,
                                           DWORD threadLeftRunning = 0);

    size_t count() const { return threads_.size(); }

    void resumeAll() noexcept;

private:
    std::vector<velmor::lumo::osdep::UniqueHandle> threads_;
};

}  // namespace ZEFR::server
