// Runs the calling thread with the access token of another process for as
// long as the object lives: the module creates a crashed process's dump
// files with that process's own rights, so a process cannot have the
// error-reporting host write anywhere that it could not write itself.
#pragma once

#include <windows.h>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::fastfail {

class ProcessImpersonation {
public:
    // Needs PROCESS_QUERY_LIMITED_INFORMATION on the process.
    explicit ProcessImpersonation(HANDLE process) noexcept;
    // Puts back the token the thread had before, its own or another.
    ~ProcessImpersonation();
    ProcessImpersonation(const ProcessImpersonation&) = delete;
    ProcessImpersonation& operator=(const ProcessImpersonation&) = delete;

    // Whether the thread runs with the process's token; without it nothing
    // may be written for the process.
    bool active() const noexcept { return active_; }

private:
    velmor::lumo::osdep::UniqueHandle token_;
    velmor::lumo::osdep::UniqueHandle previousToken_;  // empty: the thread ran with the process's token
    bool active_ = false;
};

}  // namespace ZEFR::fastfail
