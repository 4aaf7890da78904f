// A master pipe served by a thread of the test itself, for the replies that
// the test peer does not make: one registration, answered as the test says,
// with handles that the test can check afterwards (closed by the client, or
// left alone). Its own events stay open while it lives; the handles it gives
// are duplicates in the client's process (this one, or a test host).
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/PipeProtocol.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

struct FakeReply {
    // The reply's process id: this process (the pipe's server), or another
    // process's id, as a squatter that claims to be some other server.
    bool ownProcessId = true;
    // The values put in the reply: duplicates made in the client's process,
    // or, when set, these values as they are (made up by a squatter).
    bool madeUpHandles = false;
    std::array<uint64_t, ZEFR::RegistrationHandleCount> madeUp = {};
    // A role whose handle is given as 0 (RegistrationHandleCount: none).
    size_t zeroHandle = ZEFR::RegistrationHandleCount;
    uint32_t tag = ZEFR::RegistrationReplyTag;
    int32_t level = 7;
    uint32_t dumpPlacement = 0;
    // Whether the acknowledgement is read; otherwise the pipe breaks once
    // the client has read the reply, so that its acknowledgement fails.
    bool readAcknowledgement = true;
};

class FakeRegistrar {
public:
    // Listens on the pipe before it returns.
    FakeRegistrar(const std::wstring& pipeName, const FakeReply& reply);
    ~FakeRegistrar();
    FakeRegistrar(const FakeRegistrar&) = delete;
    FakeRegistrar& operator=(const FakeRegistrar&) = delete;

    bool listening() const { return static_cast<bool>(pipe_); }
    // Waits until one registration was answered (and its acknowledgement
    // read or refused), at most bound ms; a note on the test's output says
    // so when it was not.
    bool waitServed(DWORD bound) const;
    // The values the reply carried.
    const std::array<uint64_t, ZEFR::RegistrationHandleCount>& given() const { return given_; }
    // Whether a value given in this process is still a handle to what the
    // registrar gave (its event, or its own process for the server-ended
    // role).
    bool stillGiven(size_t role) const;
    bool acknowledged() const { return acknowledged_; }
    const ZEFR::RegistrationMessage& request() const { return request_; }

private:
    static DWORD WINAPI serveMain(void* self);
    void serve();
    bool finish(OVERLAPPED& overlapped, DWORD bound, DWORD& bytes);

    FakeReply reply_;
    velmor::lumo::osdep::UniqueHandle pipe_;
    velmor::lumo::osdep::UniqueHandle stop_, served_, thread_;
    std::array<velmor::lumo::osdep::UniqueHandle, ZEFR::ServerEndedHandle> events_;
    std::array<uint64_t, ZEFR::RegistrationHandleCount> given_ = {};
    DWORD clientProcessId_ = 0;
    ZEFR::RegistrationMessage request_ = {};
    volatile bool acknowledged_ = false;
};

// A process id of another process than this one, for made-up replies.
DWORD otherProcessId();
