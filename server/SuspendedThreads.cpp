/*
 * Walks a snapshot of the whole system's threads, picks those of one process by owner id and keeps
 * a handle for each one it suspended. resumeAll() therefore undoes just the suspensions made here.
 */
#include "server/SuspendedThreads.h"

#include <tlhelp32.h>

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;

SuspendedThreads SuspendedThreads::suspendProcess(DWORD processId, DWORD threadLeftRunning) {
    SuspendedThreads suspended;
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return suspended;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != processId || entry.th32ThreadID == threadLeftRunning) continue;
        UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (!thread) continue;
        // Success returns the earlier suspend count, so 0 is no failure.
        if (SuspendThread(thread.get()) == static_cast<DWORD>(-1)) continue;
        suspended.threads_.push_back(std::move(thread));
    }
    return suspended;
}

void SuspendedThreads::resumeAll() noexcept {
    for (UniqueHandle& thread : threads_) ResumeThread(thread.get());
    // Suspensions are counted: emptying the list keeps a later call, such as the destructor's,
    // from resuming a thread twice.
    threads_.clear();
}

}  // namespace ZEFR::server
