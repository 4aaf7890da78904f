/*
 * Runs each pipe operation as overlapped I/O and turns its outcome into a PipeResult. read, write,
 * transact and connect clear the one shared OVERLAPPED, attach the event and start the call, then
 * hand over to finish, which waits, cancels if needed and collects the byte count. Because block
 * and event are shared, a second operation may start only after finish has returned.
 * openMessagePipe produces the client end that these operations work on.
 */
#include "tests/support/PipeIo.h"

#include <utility>

#include "tests/support/Deadline.h"

namespace zefr_test {

namespace {

// How long a cancelled operation may take to come back.
constexpr DWORD CancelBound = 5000;

}  // namespace

std::string PipeResult::describe() const {
    std::string text = what;
    if (error == 0) return text + ": done";
    // The number shown is the bound actually applied, which may be smaller than the one the caller
    // asked for.
    if (error == ERROR_TIMEOUT) return text + ": not within " + std::to_string(bound) + " ms";
    if (error == ERROR_OPERATION_ABORTED) return text + ": given up (the other side ended)";
    return text + ": error " + std::to_string(error);
}

BoundedPipe::BoundedPipe(UniqueHandle pipe)
    : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

// The OVERLAPPED is not carried over: the kernel holds its address while an operation runs, so an
// object may be moved only between operations.
BoundedPipe::BoundedPipe(BoundedPipe&& other) noexcept
    : pipe_(std::move(other.pipe_)), event_(std::move(other.event_)) {}

BoundedPipe& BoundedPipe::operator=(BoundedPipe&& other) noexcept {
    pipe_ = std::move(other.pipe_);
    event_ = std::move(other.event_);
    return *this;
}

PipeResult BoundedPipe::read(void* buffer, DWORD size, DWORD bound, const char* what, HANDLE alsoEndedBy) {
    // With the pipe or event missing, finish returns ERROR_INVALID_HANDLE before it looks at the
    // last error, so nothing is started.
    if (!pipe_ || !event_) return finish(FALSE, bound, what, alsoEndedBy);
    overlapped_ = {};
    overlapped_.hEvent = event_.get();
    return finish(ReadFile(pipe_.get(), buffer, size, nullptr, &overlapped_), bound, what, alsoEndedBy);
}

PipeResult BoundedPipe::write(const void* data, DWORD size, DWORD bound, const char* what) {
    if (!pipe_ || !event_) return finish(FALSE, bound, what, nullptr);
    overlapped_ = {};
    overlapped_.hEvent = event_.get();
    return finish(WriteFile(pipe_.get(), data, size, nullptr, &overlapped_), bound, what, nullptr);
}

PipeResult BoundedPipe::transact(const void* request, DWORD requestSize, void* reply, DWORD replySize, DWORD bound,
                                 const char* what) {
    if (!pipe_ || !event_) return finish(FALSE, bound, what, nullptr);
    overlapped_ = {};
    overlapped_.hEvent = event_.get();
    return finish(TransactNamedPipe(pipe_.get(), const_cast<void*>(request), requestSize, reply, replySize, nullptr,
                                    &overlapped_),
                  bound, what, nullptr);
}

PipeResult BoundedPipe::connect(DWORD bound, const char* what) {
    if (!pipe_ || !event_) return finish(FALSE, bound, what, nullptr);
    overlapped_ = {};
    overlapped_.hEvent = event_.get();
    // A client that opened the pipe before this call is reported as ERROR_PIPE_CONNECTED. No
    // operation is pending then and the event would not be signalled, so success is returned
    // without waiting.
    if (!ConnectNamedPipe(pipe_.get(), &overlapped_) && GetLastError() == ERROR_PIPE_CONNECTED) {
        PipeResult result;
        result.what = what;
        result.bound = bound;
        return result;
    }
    return finish(FALSE, bound, what, nullptr);
}

PipeResult BoundedPipe::finish(BOOL started, DWORD bound, const char* what, HANDLE alsoEndedBy) {
    PipeResult result;
    result.what = what;
    result.bound = bound == INFINITE ? INFINITE : boundWithinTest(bound);
    if (!pipe_ || !event_) {
        result.error = ERROR_INVALID_HANDLE;
        return result;
    }
    if (!started) {
        DWORD error = GetLastError();
        // Pending means the event will tell. ERROR_MORE_DATA means a message longer than the
        // buffer: it goes on to GetOverlappedResult, so that bytes is filled in as well as the
        // error.
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
            result.error = error;
            return result;
        }
    }
    HANDLE waits[2] = {event_.get(), alsoEndedBy};
    DWORD wait = WaitForMultipleObjects(alsoEndedBy != nullptr ? 2 : 1, waits, FALSE, result.bound);
    // The event has index 0, so an operation that finished wins over alsoEndedBy when both are
    // signalled. Every other outcome, a failed wait included, cancels the operation.
    if (wait != WAIT_OBJECT_0) {
        CancelIoEx(pipe_.get(), &overlapped_);
        // The overlapped block stays in use until the operation comes back;
        // closing the handle ends an operation that ignores the cancel.
        if (WaitForSingleObject(event_.get(), CancelBound) != WAIT_OBJECT_0) {
            pipe_.reset();
            WaitForSingleObject(event_.get(), CancelBound);
        }
    }
    DWORD bytes = 0;
    BOOL done = GetOverlappedResult(pipe_ ? pipe_.get() : nullptr, &overlapped_, &bytes, FALSE);
    result.bytes = bytes;
    if (done) return result;  // it completed as the bound passed: take it
    DWORD error = GetLastError();
    // The cancelled operation's own error would hide the cause, so the wait result picks the code:
    // bound passed, other side ended, or else the operation's error.
    if (wait == WAIT_TIMEOUT)
        result.error = ERROR_TIMEOUT;
    else if (wait == WAIT_OBJECT_0 + 1)
        result.error = ERROR_OPERATION_ABORTED;
    else
        result.error = error;
    return result;
}

BoundedPipe openMessagePipe(const std::wstring& name, DWORD busyBound, DWORD& error) {
    error = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueHandle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                      OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OVERLAPPED, nullptr));
        if (pipe) {
            // A client handle opens in byte read mode, and TransactNamedPipe needs message read
            // mode.
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
                // Read before the return closes the pipe, which could change the last error.
                error = GetLastError();
                return BoundedPipe();
            }
            return BoundedPipe(std::move(pipe));
        }
        error = GetLastError();
        if (error != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), boundWithinTest(busyBound))) break;
    }
    return BoundedPipe();
}

}  // namespace zefr_test
