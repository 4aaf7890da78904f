/*
 * Puts the calling thread under the given process's token for the object's lifetime, so the object
 * must be destroyed on the thread that constructed it.
 */
#include "fastfail/ProcessImpersonation.h"

namespace ZEFR::fastfail {

using velmor::lumo::osdep::UniqueHandle;

ProcessImpersonation::ProcessImpersonation(HANDLE process) noexcept {
    UniqueHandle primary;
    if (!OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_QUERY, primary.put())) return;
    // SetThreadToken takes only an impersonation token, and a process's own is a primary one.
    if (!DuplicateTokenEx(primary.get(), TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                          TokenImpersonation, token_.put()))
        return;
    // The host's thread may already impersonate someone: that goes back.
    OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, previousToken_.put());
    active_ = SetThreadToken(nullptr, token_.get()) != FALSE;
}

ProcessImpersonation::~ProcessImpersonation() {
    // Construction that stopped early left the thread's token unchanged.
    if (!active_) return;
    if (previousToken_)
        SetThreadToken(nullptr, previousToken_.get());
    else
        RevertToSelf();
}

}  // namespace ZEFR::fastfail
