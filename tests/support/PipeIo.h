// Pipe operations with a bound: overlapped ReadFile, WriteFile and
// TransactNamedPipe that are cancelled (CancelIoEx) when the bound passes,
// so that a peer that never answers fails the operation instead of hanging
// the test. A result says what was awaited.
#pragma once

#include <windows.h>

#include <string>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace zefr_test {

using velmor::lumo::osdep::UniqueHandle;

// What one bounded operation came to. Holds no allocated text, so that a
// crash filter may use it.
struct PipeResult {
    const char* what = "";  // what was awaited, for the failure message
    DWORD bound = 0;        // the bound it had, milliseconds
    DWORD error = 0;        // 0: done; ERROR_TIMEOUT: not within the bound
    DWORD bytes = 0;        // bytes moved, also for ERROR_MORE_DATA

    bool ok() const { return error == 0; }
    bool timedOut() const { return error == ERROR_TIMEOUT; }
    // "<what>: not within 2000 ms", "<what>: error 109" or "<what>: done".
    std::string describe() const;
};

// A pipe handle opened for overlapped I/O, with the event its operations
// wait on. One operation at a time.
class BoundedPipe {
public:
    BoundedPipe() = default;
    explicit BoundedPipe(UniqueHandle pipe);
    BoundedPipe(BoundedPipe&& other) noexcept;
    BoundedPipe& operator=(BoundedPipe&& other) noexcept;
    BoundedPipe(const BoundedPipe&) = delete;
    BoundedPipe& operator=(const BoundedPipe&) = delete;

    explicit operator bool() const { return static_cast<bool>(pipe_); }
    HANDLE get() const { return pipe_.get(); }
    void reset() { pipe_.reset(); }

    // The bound is cut down to the running test's time. INFINITE is only
    // for waits that a second object ends: the operation also ends (with
    // ERROR_OPERATION_ABORTED) when alsoEndedBy is signalled.
    PipeResult read(void* buffer, DWORD size, DWORD bound, const char* what, HANDLE alsoEndedBy = nullptr);
    PipeResult write(const void* data, DWORD size, DWORD bound, const char* what);
    PipeResult transact(const void* request, DWORD requestSize, void* reply, DWORD replySize, DWORD bound,
                        const char* what);
    // For the server end of a pipe: waits for its client.
    PipeResult connect(DWORD bound, const char* what);

private:
    PipeResult finish(BOOL started, DWORD bound, const char* what, HANDLE alsoEndedBy);

    UniqueHandle pipe_;
    UniqueHandle event_;
    OVERLAPPED overlapped_ = {};
};

// Opens a named pipe the way the library's client does (message read mode),
// for overlapped I/O. A busy pipe is waited for once, at most busyBound.
// On failure the result is empty and error says why.
BoundedPipe openMessagePipe(const std::wstring& name, DWORD busyBound, DWORD& error);

}  // namespace zefr_test
