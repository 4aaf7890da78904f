/*
 * Carries a pipe call from its start to its result: begin() registers an operation with its event,
 * buffer and wait, an issue function hands it to the system, and complete() takes it out once the
 * queue has told of its id. The event is the one signal on that path, so a call that fails at once
 * sets it by hand and its outcome arrives the same way as a late one. Between issue and completion
 * the system uses the buffer and the OVERLAPPED, so neither may be moved or resized then.
 */
#include "server/OverlappedOperations.h"

namespace ZEFR::server {

OverlappedOperations::~OverlappedOperations() {
    for (auto& entry : operations_) {
        IoOperation& operation = *entry.second;
        operation.wait.reset();
        // A cancelled operation still writes its OVERLAPPED once; wait for that.
        if (!operation.failedAtOnce && operation.event) WaitForSingleObject(operation.event.get(), 1000);
    }
}

IoOperation* OverlappedOperations::begin(IoKind kind, uint64_t owner, HANDLE file, size_t bufferSize) {
    auto operation = std::make_unique<IoOperation>();
    operation->id = nextId_++;
    operation->kind = kind;
    operation->owner = owner;
    operation->file = file;
    // Manual reset: the event stays set after the registered wait has seen it, so the destructor's
    // wait still finds it set.
    operation->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!operation->event) return nullptr;
    operation->overlapped.hEvent = operation->event.get();
    operation->buffer.resize(bufferSize);
    if (!operation->wait.start(queue_, operation->event.get(), WaitIoDone, operation->id, true)) return nullptr;
    IoOperation* raw = operation.get();
    // The map holds a pointer, so the operation's address, which the system uses while the I/O
    // runs, survives other inserts and erasures.
    operations_[raw->id] = std::move(operation);
    return raw;
}

bool OverlappedOperations::issueConnect(IoOperation& operation) {
    if (ConnectNamedPipe(operation.file, &operation.overlapped)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return true;
    // Connected before the call (ERROR_PIPE_CONNECTED) or failed: the system
    // does not signal the event then.
    operation.failedAtOnce = true;
    // A client that came first is a success: complete() then reports error 0 and 0 bytes.
    operation.error = error == ERROR_PIPE_CONNECTED ? 0 : error;
    SetEvent(operation.event.get());
    return error == ERROR_PIPE_CONNECTED;
}

bool OverlappedOperations::issueRead(IoOperation& operation) {
    if (ReadFile(operation.file, operation.buffer.data(), static_cast<DWORD>(operation.buffer.size()), nullptr,
                 &operation.overlapped))
        return true;
    DWORD error = GetLastError();
    // A message longer than the buffer counts as started, since part of it was read; failedAtOnce
    // stays false, so complete() asks the system for the outcome.
    if (error == ERROR_IO_PENDING || error == ERROR_MORE_DATA) {
        if (error == ERROR_MORE_DATA) SetEvent(operation.event.get());
        return true;
    }
    operation.failedAtOnce = true;
    operation.error = error;
    SetEvent(operation.event.get());
    return false;
}

bool OverlappedOperations::issueWrite(IoOperation& operation) {
    if (WriteFile(operation.file, operation.buffer.data(), static_cast<DWORD>(operation.buffer.size()), nullptr,
                  &operation.overlapped))
        return true;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return true;
    operation.failedAtOnce = true;
    operation.error = error;
    SetEvent(operation.event.get());
    return false;
}

IoOperation* OverlappedOperations::find(uint64_t id) {
    auto found = operations_.find(id);
    return found == operations_.end() ? nullptr : found->second.get();
}

IoCompletion OverlappedOperations::complete(uint64_t id) {
    IoCompletion completion;
    auto found = operations_.find(id);
    if (found == operations_.end()) return completion;
    completion.operation = std::move(found->second);
    operations_.erase(found);
    IoOperation& operation = *completion.operation;
    operation.wait.reset();
    completion.error = operation.error;
    if (!operation.failedAtOnce) {
        // The event is set, so the result is final; nothing waits here.
        if (!GetOverlappedResult(operation.file, &operation.overlapped, &completion.bytes, FALSE))
            completion.error = GetLastError();
    }
    return completion;
}

}  // namespace ZEFR::server
