#include "FakeRegistrar.h"

#include <cstdio>
#include <cstring>

#include "tests/support/Deadline.h"

using velmor::lumo::osdep::UniqueHandle;
using namespace ZEFR;

namespace {

constexpr DWORD StepBound = 20000;  // each step of the client, on a loaded machine

}  // namespace

DWORD otherProcessId() { return GetCurrentProcessId() == 4 ? 8 : 4; }

FakeRegistrar::FakeRegistrar(const std::wstring& pipeName, const FakeReply& reply) : reply_(reply) {
    for (UniqueHandle& event : events_) event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    served_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    pipe_.reset(CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 8192, 8192, 0, nullptr));
    if (!pipe_) {
        std::printf("[ fake     ] cannot create %ls: error %lu\n", pipeName.c_str(), GetLastError());
        return;
    }
    thread_.reset(CreateThread(nullptr, 0, &FakeRegistrar::serveMain, this, 0, nullptr));
}

FakeRegistrar::~FakeRegistrar() {
    SetEvent(stop_.get());
    if (pipe_) CancelIoEx(pipe_.get(), nullptr);
    if (thread_) WaitForSingleObject(thread_.get(), StepBound);
}

DWORD WINAPI FakeRegistrar::serveMain(void* self) {
    static_cast<FakeRegistrar*>(self)->serve();
    return 0;
}

// One overlapped step, bounded, and ended early by the stop event.
bool FakeRegistrar::finish(OVERLAPPED& overlapped, DWORD bound, DWORD& bytes) {
    HANDLE objects[2] = {overlapped.hEvent, stop_.get()};
    if (WaitForMultipleObjects(2, objects, FALSE, bound) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_.get(), &overlapped);
        GetOverlappedResult(pipe_.get(), &overlapped, &bytes, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe_.get(), &overlapped, &bytes, FALSE) != FALSE;
}

void FakeRegistrar::serve() {
    UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped = {};
    overlapped.hEvent = done.get();
    DWORD bytes = 0;
    if (!ConnectNamedPipe(pipe_.get(), &overlapped)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING && !finish(overlapped, zefr_test::boundWithinTest(60000), bytes)) return;
        if (error != ERROR_IO_PENDING && error != ERROR_PIPE_CONNECTED) return;
    }
    ResetEvent(done.get());
    if (!ReadFile(pipe_.get(), &request_, sizeof(request_), nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING)
        return;
    if (!finish(overlapped, StepBound, bytes) || bytes != sizeof(request_)) return;

    ULONG clientId = 0;
    GetNamedPipeClientProcessId(pipe_.get(), &clientId);
    clientProcessId_ = clientId;
    UniqueHandle client(OpenProcess(PROCESS_DUP_HANDLE, FALSE, clientId));
    RegistrationMessage reply = {};
    reply.tag = reply_.tag;
    reply.protocolLevel = reply_.level;
    reply.processId = reply_.ownProcessId ? GetCurrentProcessId() : otherProcessId();
    reply.dumpPlacement = reply_.dumpPlacement;
    for (size_t role = 0; role < RegistrationHandleCount; ++role) {
        if (reply_.madeUpHandles) {
            reply.handles[role] = reply_.madeUp[role];
            continue;
        }
        if (role == reply_.zeroHandle) continue;
        const bool ended = role == ServerEndedHandle;
        HANDLE theirs = nullptr;
        if (client &&
            DuplicateHandle(GetCurrentProcess(), ended ? GetCurrentProcess() : events_[role].get(), client.get(),
                            &theirs, ended ? SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION : 0, FALSE,
                            ended ? 0 : DUPLICATE_SAME_ACCESS))
            reply.handles[role] = reinterpret_cast<uintptr_t>(theirs);
    }
    given_ = {};
    for (size_t role = 0; role < RegistrationHandleCount; ++role) given_[role] = reply.handles[role];

    ResetEvent(done.get());
    if (!WriteFile(pipe_.get(), &reply, sizeof(reply), nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING)
        return;
    if (!finish(overlapped, StepBound, bytes)) return;
    if (reply_.readAcknowledgement) {
        RegistrationMessage acknowledgement = {};
        ResetEvent(done.get());
        if (ReadFile(pipe_.get(), &acknowledgement, sizeof(acknowledgement), nullptr, &overlapped) ||
            GetLastError() == ERROR_IO_PENDING) {
            acknowledged_ = finish(overlapped, StepBound, bytes) && bytes == sizeof(acknowledgement) &&
                            acknowledgement.tag == RegistrationAcknowledgementTag;
        }
    } else {
        // Once the client has read the reply, its end is cut off.
        FlushFileBuffers(pipe_.get());
        DisconnectNamedPipe(pipe_.get());
    }
    SetEvent(served_.get());
    WaitForSingleObject(stop_.get(), INFINITE);
}

bool FakeRegistrar::waitServed(DWORD bound) const {
    if (WaitForSingleObject(served_.get(), zefr_test::boundWithinTest(bound)) == WAIT_OBJECT_0) return true;
    std::printf("[ waited   ] %lu ms for the fake registrar to answer a registration: none came\n",
                static_cast<unsigned long>(bound));
    return false;
}

bool FakeRegistrar::stillGiven(size_t role) const {
    const HANDLE value = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(given_[role]));
    if (value == nullptr || clientProcessId_ != GetCurrentProcessId()) return false;
    if (role == ServerEndedHandle) return GetProcessId(value) == GetCurrentProcessId();
    // The same event, whatever else the value might have become.
    HANDLE own = events_[role].get();
    ResetEvent(own);
    const bool same = SetEvent(value) && WaitForSingleObject(own, 0) == WAIT_OBJECT_0;
    ResetEvent(own);
    return same;
}
