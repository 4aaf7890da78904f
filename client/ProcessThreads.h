// The threads of this process as the crash-server client needs them: a
// thread that a server of this user cannot suspend, and the resumption of
// every other thread once the server that suspended them is gone.
#pragma once

#include <windows.h>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

// Starts a thread whose access list gives this process's user and
// LocalSystem every right but suspension, so that a server that suspends
// this process (a process of the same user, without the debug privilege)
// leaves it running. Falls back to an ordinary thread when the list cannot
// be made; null when no thread starts.
velmor::lumo::osdep::UniqueHandle startUnsuspendableThread(LPTHREAD_START_ROUTINE routine, void* parameter) noexcept;

// Resumes every other thread of this process once. Takes no heap memory
// and no lock of the process (its buffer comes from VirtualAlloc), since the
// threads it runs beside may be suspended holding one.
void resumeOtherThreads() noexcept;

}  // namespace ZEFR
