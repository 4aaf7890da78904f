/*
 * Starts the peer program and blocks until it signals a named event or exits, so the constructor
 * returns with its readiness already decided.
 */
#include "tests/support/PeerProcess.h"

#include <atomic>

#include "tests/support/Deadline.h"

namespace zefr_test {

PeerProcess::PeerProcess(const std::vector<std::wstring>& arguments) {
    static std::atomic<unsigned> serial{0};
    std::wstring readyName =
        L"Local\\zefr-peer-ready-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    UniqueHandle readyEvent(CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
    std::vector<std::wstring> all = {L"--ready", readyName};
    all.insert(all.end(), arguments.begin(), arguments.end());
    child_.reset(new ChildProcess(programBesideThisOne(L"zefr_test_peer.exe"), all));
    if (child_->started() && readyEvent) {
        HANDLE objects[2] = {readyEvent.get(), child_->process()};
        // The event comes first, so a peer that signalled and then ended still counts as ready.
        // One that ends without signalling stops the wait early and leaves ready_ false.
        ready_ = WaitForMultipleObjects(2, objects, FALSE, boundWithinTest(60000)) == WAIT_OBJECT_0;
    }
}

}  // namespace zefr_test
