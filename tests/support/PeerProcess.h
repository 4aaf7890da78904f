// zefr_test_peer.exe (beside the running program) as a child process: in a
// job that ends it with its test, ready once its master pipes listen.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace zefr_test {

class PeerProcess {
public:
    // Starts the peer with the arguments (a --ready event is added) and
    // waits at most 60 s until it listens.
    explicit PeerProcess(const std::vector<std::wstring>& arguments);
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return child_->started(); }
    bool ready() const { return ready_; }
    DWORD processId() const { return child_->processId(); }
    // What it printed (it reports bad command lines and pipes it cannot make).
    std::string errors() { return child_->errors(); }
    // Ends the peer now, as a server that dies.
    void kill() { child_->kill(1); }

private:
    std::unique_ptr<ChildProcess> child_;
    bool ready_ = false;
};

}  // namespace zefr_test
