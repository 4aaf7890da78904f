// The test peer (zefr_test_peer.exe) as a child process of a test: started
// with a script, ready once its master pipes listen, ended with the test.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"
#include "tests/support/TemporaryDirectory.h"

class TestPeer {
public:
    // Starts the peer on the pipes with the extra script arguments and waits
    // until it listens; a peer that does not start fails the test.
    TestPeer(const std::vector<std::wstring>& pipes, const std::vector<std::wstring>& script);
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    DWORD processId() const { return process_.processId(); }
    // Ends the peer now (as a server that dies).
    void kill() { process_.kill(); }

    // A record file (PeerRecord.h), waiting for it at most timeoutMs (cut
    // down to the running test's time); empty when it does not appear, and a
    // note on the test's output then says which record was awaited.
    std::vector<unsigned char> waitForRecord(const std::wstring& name, DWORD timeoutMs = 20000) const;
    bool hasRecord(const std::wstring& name) const;
    // The names of the records present whose names begin with prefix, sorted.
    std::vector<std::wstring> records(const std::wstring& prefix) const;

private:
    static std::vector<std::wstring> arguments(const std::vector<std::wstring>& pipes, const std::wstring& records,
                                               const std::vector<std::wstring>& script);

    zefr_test::TemporaryDirectory records_;
    zefr_test::PeerProcess process_;
};

// Pipe names of the server's directory that no other test uses.
std::wstring privatePipeName(const wchar_t* role);

// Milliseconds since start.
inline ULONGLONG elapsedSince(ULONGLONG start) { return GetTickCount64() - start; }
