// The handler's link to the crash server of the error-reporting service.
//
// A client registers once through one master pipe; from then on the server
// writes this process's dumps on request and the two exchange messages over
// the per-process message pipe. Every wait on the server ends: the client
// never makes a crash worse than having no server at all.
#pragma once

#include <windows.h>
#include <rpc.h>

#include <cstdint>
#include <memory>

#include "client/Records.h"
#include "common/PipeProtocol.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

struct CrashServerClientSettings {
    const velmor::lumo::String* masterPipeName;
    const velmor::lumo::String* messagePipeName;
    uint32_t dumpType;
    UUID identifier;
    const velmor::lumo::String* dumpPath;
    ServerMessageCallback messageCallback;                 // the server-message relay
    const ApplicationInformation* applicationInformation;  // or null
    // Where this process keeps what the server reads at dump time, sent as
    // a type-9 message to a server of level 8 or more; null sends none.
    const RegistrationExtensionPayload* extension;
};

// Bounds of the waits on the server, in milliseconds.
constexpr DWORD PipeBusyWaitBound = 2000;      // all waits for a free instance of one pipe
constexpr DWORD RegistrationStepBound = 2000;  // the registration transaction; the acknowledgement write
constexpr DWORD MessageWriteBound = 2000;      // one message written to the message pipe
constexpr DWORD MessageAcknowledgedBound = 15000;
constexpr DWORD DumpWaitBound = 15000;
constexpr DWORD DumpResultReadBound = 2000;
constexpr DWORD ServerMessageReadBound = 2000;  // the watcher's read of an announced message
constexpr DWORD WatcherEndBound = 10000;        // destruction's wait for a running host callback

struct WatcherBlock;
struct CrashExchange;
class ThreadResumption;

class CrashServerClient {
public:
    // Copies the names and settings; makes no system call.
    CrashServerClient(const velmor::lumo::String& masterPipeName, const velmor::lumo::String& messagePipeName,
                      uint32_t dumpType, const UUID& clientId, const velmor::lumo::String& dumpDirectory,
                      ServerMessageCallback messageCallback);
    ~CrashServerClient();
    CrashServerClient(const CrashServerClient&) = delete;
    CrashServerClient& operator=(const CrashServerClient&) = delete;

    // A client registered with the server behind settings.masterPipeName, or
    // null when none registered it.
    static std::unique_ptr<CrashServerClient> connectAndRegister(const CrashServerClientSettings& settings);

    // What the registration's type-9 message carries (to a server of level
    // 8 or more, right after the type-8 message). Set before registering;
    // without it none is sent.
    void setRegistrationExtension(const RegistrationExtensionPayload& extension) noexcept {
        extension_ = extension;
        hasExtension_ = true;
    }

    // Registers through the master pipe; true when registered. Call once.
    bool connectAndRegister(const ApplicationInformation* applicationInformation) noexcept;

    // Opens a pipe of the server for overlapped I/O in message read mode;
    // while every instance is busy, waits for one, at most 2000 ms in all.
    static velmor::lumo::osdep::UniqueHandle connectToPipe(const wchar_t* name) noexcept;

    uint32_t serverProcessId() const noexcept { return serverProcessId_; }
    // Where the server said it puts this client's dumps when that is not the
    // directory the client registered (a folder of this process's user below
    // a dump root, client/PlacedDumpDirectory.h); empty otherwise. Set at
    // registration, unchanged afterwards.
    const velmor::lumo::String& placedDumpDirectory() const noexcept { return placedDumpDirectory_; }
    int32_t serverLevel() const noexcept { return serverLevel_; }
    bool hasMessagePipe() const noexcept { return static_cast<bool>(messagePipe_); }
    // Signalled when the server's process ends; valid while this client lives.
    HANDLE serverEndedHandle() const noexcept;

    // Has the server write a dump; true when it reports the dump written,
    // and then the two buffers (each null or of 260 characters) hold the
    // dump's directory and id. Allocates nothing; ends within its bounds.
    // Its messages live in storage of its own, prepared at registration, so
    // a crashing thread's stack holds none of them: callers make one request
    // at a time (a message sent meanwhile uses its own thread's stack). The
    // dump is about the thread named (0: the calling thread), which another
    // thread may ask for when that one has too little stack left.
    bool requestDump(EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation* assertion,
                     wchar_t* dumpDirectory, wchar_t* dumpId, const DumpRequestInformation* request,
                     DWORD requestingThreadId = 0) noexcept;

    // 1 when the server took the message or the level needs no sending, 0
    // on failure. Allocates nothing; ends within its bounds.
    uint32_t sendMessage(uint32_t type, const void* payload) noexcept;

private:
    bool registerOver(HANDLE masterPipe, const ApplicationInformation* applicationInformation) noexcept;
    void takeDumpPlacement(uint32_t word) noexcept;
    bool createWatcher() noexcept;
    bool startWatcher() noexcept;
    bool waitForDump() noexcept;
    // False when no result message came or it names no dump.
    bool readDumpResult(wchar_t* dumpDirectory, wchar_t* dumpId) noexcept;
    // Sends the message, which is new or cleared; with a completion event
    // for its write, else one of its own.
    template <class Message>
    uint32_t send(Message& message, uint32_t type, const void* payload, HANDLE completion) noexcept;
    uint32_t sendFromCrashExchange(uint32_t type, const void* payload) noexcept;
    HANDLE event(size_t role) const noexcept { return events_[role].get(); }

    ServerMessageCallback messageCallback_;
    velmor::lumo::String masterPipeName_;
    velmor::lumo::String messagePipeName_;
    velmor::lumo::osdep::UniqueHandle messagePipe_;
    uint32_t dumpType_;
    UUID clientId_;
    velmor::lumo::String dumpDirectory_;
    velmor::lumo::String placedDumpDirectory_;
    // The events and the server-ended handle of the registration reply, by
    // their role (RegistrationHandle).
    velmor::lumo::osdep::UniqueHandle events_[8];
    velmor::lumo::osdep::UniqueHandle watcherThread_;
    velmor::lumo::osdep::UniqueHandle watcherStop_;
    // The watcher is created suspended before the registration request,
    // which names it as the thread the server leaves running during dumps;
    // its block is filled in and it starts once registered.
    WatcherBlock* heldWatcherBlock_ = nullptr;  // the thread's, while it has not started
    DWORD watcherThreadId_ = 0;
    std::unique_ptr<ThreadResumption> resumption_;
    std::unique_ptr<CrashExchange> crashExchange_;  // made before the events are taken
    uint32_t serverProcessId_ = 0;

    // Read by the server out of this process at the addresses that the
    // registration request gave it; the object never moves.
    volatile uint32_t sharedThreadId_ = 0;
    EXCEPTION_POINTERS* volatile sharedExceptionPointers_ = nullptr;
    AssertionInformation sharedAssertion_ = {};

    int32_t acknowledgedLevel_ = 0;
    int32_t serverLevel_ = 0;
    RegistrationExtensionPayload extension_ = {};
    bool hasExtension_ = false;
};

}  // namespace ZEFR
