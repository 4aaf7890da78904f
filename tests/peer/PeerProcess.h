// zefr_test_peer.exe (beside the running program) as a child process: in a
// job that ends it with its parent, ready once its master pipes listen.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class PeerProcess {
public:
    // Starts the peer with the arguments (a --ready event is added) and
    // waits at most 60 s until it listens.
    explicit PeerProcess(const std::vector<std::wstring>& arguments);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    bool ready() const { return ready_; }
    DWORD processId() const { return processId_; }
    // Ends the peer now, as a server that dies.
    void kill();

private:
    HANDLE job_ = nullptr;
    HANDLE process_ = nullptr;
    DWORD processId_ = 0;
    bool ready_ = false;
};
