#include "server/SuspendedThreads.h"

#include <tlhelp32.h>

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;

SuspendedThreads SuspendedThreads::suspendProcess(DWORD processId, DWORD threadLeftRunning) {
    std::vector<DWORD> threadIds;
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return SuspendedThreads();
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry))
        if (entry.th32OwnerProcessID == processId) threadIds.push_back(entry.th32ThreadID);
    return suspendThreads(processId, threadIds, threadLeftRunning);
}

SuspendedThreads SuspendedThreads::suspendThreads(DWORD processId, const std::vector<DWORD>& threadIds,
                                                  DWORD threadLeftRunning) {
    SuspendedThreads suspended;
    if (processId == 0) return suspended;  // GetProcessIdOfThread's failure must never match
    for (DWORD threadId : threadIds) {
        if (threadId == threadLeftRunning) continue;
        UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME | THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId));
        if (!thread) continue;
        // The snapshot's id may have ended and been given to a thread of
        // another process since. Read on the handle held, the owner cannot
        // change any more: only a thread of the client is suspended.
        if (GetProcessIdOfThread(thread.get()) != processId) continue;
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
