#include "client/CrashServerClient.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "client/PipeMessage.h"
#include "client/PlacedDumpDirectory.h"
#include "client/ServerIdentity.h"
#include "client/ShortApplicationInfo.h"
#include "client/ThreadResumption.h"
#include "common/PipeProtocol.h"
#include "common/TextCopy.h"

namespace ZEFR {

using velmor::lumo::String;
using velmor::lumo::osdep::UniqueHandle;

namespace {

// Read data, write data, write attributes (to switch the read mode), read
// control (to read the pipe's owner).
constexpr DWORD PipeAccess = FILE_READ_DATA | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | READ_CONTROL;
// Identification-level quality of service: the server may learn who we are
// but never act as us. Overlapped, so that every wait on the server ends.
constexpr DWORD PipeFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OVERLAPPED;
static_assert((SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION) == 0x110000, "quality of service flags");
static_assert(PipeAccess == 0x20103, "pipe access rights");

enum class IoResult { Done, MoreData, Failed, TimedOut, Stopped };

// Ends one overlapped operation on the pipe: waits for it at most bound ms
// (and on stop when given), and when it does not finish in time cancels it
// and waits for the cancellation, so that the system never writes into the
// caller's buffer or OVERLAPPED after this returns.
IoResult finishIo(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, DWORD bound, HANDLE stop, DWORD& bytes) noexcept {
    bytes = 0;
    if (!started) {
        DWORD error = GetLastError();
        if (error == ERROR_MORE_DATA) {
            GetOverlappedResult(pipe, &overlapped, &bytes, FALSE);
            return IoResult::MoreData;
        }
        if (error != ERROR_IO_PENDING) return IoResult::Failed;
        HANDLE objects[2] = {overlapped.hEvent, stop};
        DWORD wait = WaitForMultipleObjects(stop ? 2 : 1, objects, FALSE, bound);
        if (wait != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &overlapped);
            if (!GetOverlappedResult(pipe, &overlapped, &bytes, TRUE) && GetLastError() != ERROR_MORE_DATA)
                return wait == WAIT_OBJECT_0 + 1 ? IoResult::Stopped : IoResult::TimedOut;
            // It finished just before the cancellation: fall through.
        }
    }
    if (GetOverlappedResult(pipe, &overlapped, &bytes, FALSE)) return IoResult::Done;
    return GetLastError() == ERROR_MORE_DATA ? IoResult::MoreData : IoResult::Failed;
}

// One operation's OVERLAPPED on the calling thread's stack, with an event of
// its own, so that concurrent callers never share one; or with a prepared
// event, for a caller that must not create one.
struct PipeIo {
    OVERLAPPED overlapped = {};
    UniqueHandle ownEvent;

    explicit PipeIo(HANDLE completion) noexcept {
        if (!completion) {
            ownEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            completion = ownEvent.get();
        } else if (!ResetEvent(completion)) {
            completion = nullptr;
        }
        overlapped.hEvent = completion;
    }
    explicit operator bool() const noexcept { return overlapped.hEvent != nullptr; }
};

IoResult readPipe(HANDLE pipe, void* buffer, DWORD size, DWORD bound, HANDLE stop, HANDLE completion,
                  DWORD& bytes) noexcept {
    PipeIo io(completion);
    if (!io) return IoResult::Failed;
    BOOL started = ReadFile(pipe, buffer, size, nullptr, &io.overlapped);
    return finishIo(pipe, io.overlapped, started, bound, stop, bytes);
}

// A whole write within the bound.
bool writePipe(HANDLE pipe, const void* buffer, DWORD size, DWORD bound, HANDLE completion = nullptr) noexcept {
    PipeIo io(completion);
    if (!io) return false;
    BOOL started = WriteFile(pipe, buffer, size, nullptr, &io.overlapped);
    DWORD written = 0;
    return finishIo(pipe, io.overlapped, started, bound, nullptr, written) == IoResult::Done && written == size;
}

// Where a message's first bytes go, and where the rest of a longer one is
// dropped.
struct ReadBuffers {
    void* message;
    DWORD messageSize;
    unsigned char* discard;
    DWORD discardSize;
};

// Reads one message. A longer message is read to its end and the rest
// dropped, so that the next read starts at the next message. True when at
// least the message's first size bytes (or all of a shorter one) arrived.
bool readMessage(HANDLE pipe, const ReadBuffers& buffers, DWORD bound, HANDLE stop, HANDLE completion) noexcept {
    ULONGLONG deadline = GetTickCount64() + bound;
    DWORD bytes = 0;
    IoResult result = readPipe(pipe, buffers.message, buffers.messageSize, bound, stop, completion, bytes);
    bool received = result == IoResult::Done || result == IoResult::MoreData;
    while (result == IoResult::MoreData) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;
        result = readPipe(pipe, buffers.discard, buffers.discardSize, static_cast<DWORD>(deadline - now), stop,
                          completion, bytes);
    }
    return received;
}

// A text that does not fit whole is refused rather than cut.
bool copyRegistrationText(wchar_t (&field)[RegistrationTextCapacity], const String& text) noexcept {
    if (text.length() >= RegistrationTextCapacity) return false;
    copyBoundedText(field, text.text(), text.length());
    return true;
}

uint64_t addressOf(const volatile void* field) noexcept { return reinterpret_cast<uintptr_t>(field); }

// The server closed the master pipe without a reply: it refused the
// registration (it says why in its own log, not on the wire). One line to the
// debugger output, then at most one every RefusalLineInterval for a host that
// tries again (ZEFR_OPTION_OUTLIVE_SERVER, every second), counting the
// refusals it stands for. Off the crash path; on the stack only.
constexpr ULONGLONG RefusalLineInterval = 10 * 60 * 1000;

void sayRegistrationRefused(const wchar_t* masterPipeName) noexcept {
    static volatile LONG64 lastLineAt = 0;  // GetTickCount64() + 1 of the last line, 0 for none
    static volatile LONG unsaid = 0;        // refusals since the last line
    const LONG refusals = InterlockedIncrement(&unsaid);
    const LONG64 now = static_cast<LONG64>(GetTickCount64()) + 1;
    const LONG64 last = lastLineAt;
    if (last != 0 && now - last < static_cast<LONG64>(RefusalLineInterval)) return;
    if (InterlockedCompareExchange64(&lastLineAt, now, last) != last) return;  // another thread says it
    InterlockedExchangeAdd(&unsaid, -refusals);
    wchar_t line[512];
    const int length = _snwprintf(line, sizeof(line) / sizeof(line[0]) - 1,
                                  L"zefrInterface: the crash server refused the registration: it closed %ls without "
                                  L"a reply (its log says why); this process writes its dumps itself%ls",
                                  masterPipeName, refusals > 1 ? L" (" : L"");
    if (length < 0) return;
    line[sizeof(line) / sizeof(line[0]) - 1] = L'\0';
    if (refusals > 1) {
        wchar_t count[96];
        _snwprintf(count, sizeof(count) / sizeof(count[0]) - 1, L"%ld refusals since the last such line)", refusals);
        count[sizeof(count) / sizeof(count[0]) - 1] = L'\0';
        wcsncat(line, count, sizeof(line) / sizeof(line[0]) - 1 - wcslen(line));
    }
    wcsncat(line, L"\n", sizeof(line) / sizeof(line[0]) - 1 - wcslen(line));
    OutputDebugStringW(line);
}

}  // namespace

// What the watcher thread needs, copied so that it never reads the client:
// when a host callback outlives destruction's wait, the client is gone
// while the thread still runs. The thread owns and frees the block.
struct WatcherBlock {
    HANDLE stop;
    HANDLE serverMessage;
    HANDLE messageRead;
    HANDLE messagePipe;  // or null
    ServerMessageCallback callback;
    HANDLE serverEnded;
    ThreadResumption* resumption;
};

// The dump request's storage, made at registration. A crashing thread may
// have little stack left (a stack overflow leaves a few KiB), so the messages
// of about 22 KB together do not go there, and no event is created while
// the process is crashing. Only requestDump uses it, and its callers make one
// request at a time; a message sent meanwhile builds its own on its own
// thread's stack.
struct CrashExchange {
    PipeMessage smallMessage;       // below level 6
    LargePipeMessage largeMessage;  // from level 6 on
    unsigned char discard[1024];    // the rest of a message longer than expected
    UniqueHandle completion{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    // The message of the level, cleared.
    PipeMessage& freshMessage(int32_t serverLevel) noexcept {
        PipeMessage& message = serverLevel < LargeMessagesLevel ? smallMessage : largeMessage;
        message.clear();
        return message;
    }
};

namespace {

// One announced server message: read it, pass a type-1 message on, then
// tell the server that the pipe is free again.
void onServerMessage(const WatcherBlock& block) noexcept {
    // Without a message pipe there is nothing to read, but the events are
    // still answered: a server-message event left set would keep the
    // watcher spinning.
    if (block.messagePipe) {
        // About 22 KB: the watcher runs with the default stack size.
        LargePipeMessage message;
        unsigned char discard[1024];
        ReadBuffers buffers = {message.wireBuffer(), message.wireSize(), discard, sizeof(discard)};
        if (!readMessage(block.messagePipe, buffers, ServerMessageReadBound, block.stop, nullptr))
            message.setMessageType(0);
        if (message.messageType() == HostDataMessage && block.callback)
            block.callback(HostDataMessage, message.payloadBuffer());
    }
    ResetEvent(block.serverMessage);
    SetEvent(block.messageRead);
}

DWORD WINAPI watcherMain(void* parameter) {
    std::unique_ptr<WatcherBlock> block(static_cast<WatcherBlock*>(parameter));
    // The server's end is seen once: its handle stays signalled.
    bool serverEnded = false;
    for (;;) {
        // The stop event comes first, so it wins when all are signalled.
        HANDLE objects[3] = {block->stop, block->serverMessage, block->serverEnded};
        // Woken every watch interval to see whether a living server holds
        // this process suspended for too long.
        DWORD wait = WaitForMultipleObjects(serverEnded ? 2 : 3, objects, FALSE, ThreadResumption::watchInterval());
        if (wait == WAIT_TIMEOUT) {
            block->resumption->onWatch(GetTickCount64());
            continue;
        }
        if (wait == WAIT_OBJECT_0 + 2) {
            // A server that dies while it holds this process suspended for a
            // dump would leave it so for good.
            block->resumption->onServerEnded();
            serverEnded = true;
            continue;
        }
        if (wait != WAIT_OBJECT_0 + 1) break;
        onServerMessage(*block);
    }
    return 0;
}

}  // namespace

CrashServerClient::CrashServerClient(const String& masterPipeName, const String& messagePipeName, uint32_t dumpType,
                                     const UUID& clientId, const String& dumpDirectory,
                                     ServerMessageCallback messageCallback)
    : messageCallback_(messageCallback),
      masterPipeName_(masterPipeName),
      messagePipeName_(messagePipeName),
      dumpType_(dumpType),
      clientId_(clientId),
      dumpDirectory_(dumpDirectory) {}

std::unique_ptr<CrashServerClient> CrashServerClient::connectAndRegister(const CrashServerClientSettings& settings) {
    std::unique_ptr<CrashServerClient> client(new CrashServerClient(*settings.masterPipeName, *settings.messagePipeName,
                                                                    settings.dumpType, settings.identifier,
                                                                    *settings.dumpPath, settings.messageCallback));
    if (settings.extension) client->setRegistrationExtension(*settings.extension);
    if (!client->connectAndRegister(settings.applicationInformation)) return nullptr;
    return client;
}

UniqueHandle CrashServerClient::connectToPipe(const wchar_t* name) noexcept {
    // Many clients may wait for the same instance; all of them wake when it
    // listens and only one gets it, so a lost race is waited out again
    // until the bound.
    const ULONGLONG deadline = GetTickCount64() + PipeBusyWaitBound;
    UniqueHandle pipe;
    for (;;) {
        pipe.reset(CreateFileW(name, PipeAccess, 0, nullptr, OPEN_EXISTING, PipeFlags, nullptr));
        if (pipe) break;
        if (GetLastError() != ERROR_PIPE_BUSY) return UniqueHandle();
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return UniqueHandle();
        // A name whose instances are all gone for a moment fails this wait
        // at once: that is no server, as for the first attempt.
        if (!WaitNamedPipeW(name, static_cast<DWORD>(deadline - now))) return UniqueHandle();
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return UniqueHandle();
    return pipe;
}

bool CrashServerClient::connectAndRegister(const ApplicationInformation* applicationInformation) noexcept {
    if (events_[DumpRequestEventHandle]) return false;  // registered once already; a client never reconnects
    UniqueHandle masterPipe = connectToPipe(masterPipeName_.text());
    if (!masterPipe) return false;
    // Checked before the request goes out: it tells the server where this
    // process keeps its shared fields and its dumps.
    if (!pipeOwnerIsTrusted(masterPipe.get())) return false;
    // The master pipe is closed on the way out, whatever the outcome.
    return registerOver(masterPipe.get(), applicationInformation);
}

bool CrashServerClient::registerOver(HANDLE masterPipe, const ApplicationInformation* applicationInformation) noexcept {
    // Before the events: a client that holds them can always serve a dump
    // request.
    crashExchange_.reset(new (std::nothrow) CrashExchange);
    if (!crashExchange_ || !crashExchange_->completion) return false;
    if (!createWatcher()) return false;

    RegistrationMessage request = {};
    request.tag = RegistrationRequestTag;
    request.protocolLevel = ClientProtocolLevel;
    request.processId = GetCurrentProcessId();
    request.threadLeftRunning = watcherThreadId_;
    request.threadIdAddress = addressOf(&sharedThreadId_);
    request.clientId = clientId_;
    // A directory cut to fit would have the server write where the host is
    // never told: such a directory is not registered at all.
    if (!copyRegistrationText(request.dumpDirectory, dumpDirectory_) ||
        !copyRegistrationText(request.messagePipeName, messagePipeName_))
        return false;
    request.dumpType = dumpType_;
    request.exceptionPointersAddress = addressOf(&sharedExceptionPointers_);
    request.assertionInformationAddress = addressOf(&sharedAssertion_);
    if (applicationInformation) narrowApplicationInfo(*applicationInformation, request.applicationInformation);

    RegistrationMessage reply = {};
    {
        PipeIo io(nullptr);
        if (!io) return false;
        DWORD received = 0;
        BOOL started =
            TransactNamedPipe(masterPipe, &request, sizeof(request), &reply, sizeof(reply), nullptr, &io.overlapped);
        const IoResult result = finishIo(masterPipe, io.overlapped, started, RegistrationStepBound, nullptr, received);
        if (result == IoResult::Failed) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA)
                sayRegistrationRefused(masterPipeName_.text());
        }
        if (result != IoResult::Done || received != sizeof(reply)) return false;
    }
    // The reply must come from the process at the other end of the pipe: one
    // that grabbed the pipe name is not trusted as some other server, and its
    // made-up values are never taken for handles of this process.
    ULONG pipeServer = 0;
    if (reply.processId == 0 || !GetNamedPipeServerProcessId(masterPipe, &pipeServer) || pipeServer != reply.processId)
        return false;
    // From here on the handles are the ones that server made in this
    // process: each that is set is closed on every way out below, so that a
    // host that tries again (ZEFR_OPTION_OUTLIVE_SERVER, every second) leaks
    // none.
    UniqueHandle given[RegistrationHandleCount];
    bool repeated = false;
    for (size_t role = 0; role < RegistrationHandleCount; ++role) {
        // A value given twice is one handle: owned (and closed) once.
        bool seen = false;
        for (size_t earlier = 0; earlier < role; ++earlier)
            seen = seen || reply.handles[role] == reply.handles[earlier];
        if (seen && reply.handles[role] != 0)
            repeated = true;
        else
            given[role].reset(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(reply.handles[role])));
    }
    if (reply.tag != RegistrationReplyTag || repeated) return false;
    for (const UniqueHandle& handle : given) {
        if (!handle) return false;
    }

    serverLevel_ = reply.protocolLevel;
    acknowledgedLevel_ = serverLevel_ > ClientProtocolLevel ? AcknowledgedModernLevel : serverLevel_;
    RegistrationMessage acknowledgement = {};
    acknowledgement.tag = RegistrationAcknowledgementTag;
    acknowledgement.protocolLevel = acknowledgedLevel_;
    if (!writePipe(masterPipe, &acknowledgement, sizeof(acknowledgement), RegistrationStepBound)) return false;

    for (size_t role = 0; role < RegistrationHandleCount; ++role) events_[role] = std::move(given[role]);
    serverProcessId_ = reply.processId;
    takeDumpPlacement(reply.dumpPlacement);

    // The message pipe is opened before the watcher starts, so that the
    // watcher's copy of the handles is complete; a message the server
    // announces meanwhile waits in its event.
    if (!messagePipeName_.isEmpty()) {
        messagePipe_ = connectToPipe(messagePipeName_.text());
        // Host messages go to the registered server only, not to a process
        // that took the pipe's name first.
        ULONG pipeServer = 0;
        if (messagePipe_ &&
            (!GetNamedPipeServerProcessId(messagePipe_.get(), &pipeServer) || pipeServer != serverProcessId_))
            messagePipe_.reset();
    }
    if (!startWatcher()) return false;
    if (applicationInformation) sendMessage(ApplicationInfoMessage, applicationInformation);
    // After the record, so that a server that takes both has the record when
    // it learns where to read the rest; a server below level 8 is sent none.
    if (hasExtension_) sendMessage(RegistrationExtensionMessage, &extension_);
    return true;
}

// Off the crash path: it allocates. Without memory, or without its own user,
// the client names its own directory, as with a server that places nothing.
void CrashServerClient::takeDumpPlacement(uint32_t word) noexcept {
    if (word == 0) return;
    try {
        String userSid;
        if (processUserSidText(userSid)) ZEFR::placedDumpDirectory(word, dumpDirectory_, userSid, placedDumpDirectory_);
    } catch (...) {
        placedDumpDirectory_ = String();
    }
}

// Created suspended, with a block that only holds the stop event: a thread
// that is resumed before its block is complete ends at once.
bool CrashServerClient::createWatcher() noexcept {
    watcherStop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!watcherStop_) return false;
    resumption_.reset(new (std::nothrow) ThreadResumption);
    if (!resumption_ || !resumption_->prepare()) return false;
    std::unique_ptr<WatcherBlock> block(
        new (std::nothrow) WatcherBlock{watcherStop_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    if (!block) return false;
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &watcherMain, block.get(), CREATE_SUSPENDED, &threadId);
    if (!thread) return false;  // the block is freed here, as the thread never got it
    heldWatcherBlock_ = block.release();
    watcherThread_.reset(thread);
    watcherThreadId_ = threadId;
    return true;
}

bool CrashServerClient::startWatcher() noexcept {
    // Where the server writes this process's dumps: their progress is
    // watched there while the server holds the process suspended.
    resumption_->watchDumpDirectory(placedDumpDirectory_.isEmpty() ? dumpDirectory_.text()
                                                                   : placedDumpDirectory_.text());
    *heldWatcherBlock_ = WatcherBlock{watcherStop_.get(),
                                      event(ServerMessageEventHandle),
                                      event(MessageReadEventHandle),
                                      messagePipe_.get(),
                                      messageCallback_,
                                      event(ServerEndedHandle),
                                      resumption_.get()};
    if (ResumeThread(watcherThread_.get()) == static_cast<DWORD>(-1)) return false;
    heldWatcherBlock_ = nullptr;
    return true;
}

CrashServerClient::~CrashServerClient() {
    if (watcherThread_) {
        SetEvent(watcherStop_.get());
        if (heldWatcherBlock_) {
            // Never started: the stop event comes first, so it ends at once.
            ResumeThread(watcherThread_.get());
        }
        if (messagePipe_) CancelIoEx(messagePipe_.get(), nullptr);
        if (WaitForSingleObject(watcherThread_.get(), WatcherEndBound) != WAIT_OBJECT_0) {
            // A host callback still runs (it may wait for a lock that our
            // destroyer holds). The thread keeps what it uses: left open
            // rather than closed or freed under it.
            watcherStop_.release();
            events_[ServerMessageEventHandle].release();
            events_[MessageReadEventHandle].release();
            events_[ServerEndedHandle].release();
            messagePipe_.release();
            resumption_.release();
        }
    }
    watcherThread_.reset();
    watcherStop_.reset();
    for (UniqueHandle& handle : events_) handle.reset();
    messagePipe_.reset();
}

// ---- Dump requests ----

HANDLE CrashServerClient::serverEndedHandle() const noexcept { return event(ServerEndedHandle); }

bool CrashServerClient::requestDump(EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation* assertion,
                                    wchar_t* dumpDirectory, wchar_t* dumpId, const DumpRequestInformation* request,
                                    DWORD requestingThreadId) noexcept {
    if (!event(DumpRequestEventHandle)) return false;
    sharedExceptionPointers_ = exceptionPointers;
    sharedThreadId_ = requestingThreadId != 0 ? requestingThreadId : GetCurrentThreadId();
    if (assertion)
        std::memcpy(&sharedAssertion_, assertion, sizeof(sharedAssertion_));
    else
        std::memset(&sharedAssertion_, 0, sizeof(sharedAssertion_));
    if (dumpDirectory) dumpDirectory[0] = L'\0';
    if (dumpId) dumpId[0] = L'\0';

    // What the server is told about this dump. Pointers without an exception
    // record tell it no more than no pointers at all.
    EXCEPTION_RECORD* record = exceptionPointers ? exceptionPointers->ExceptionRecord : nullptr;
    DumpRequestInformation information = {};
    bool send = true;
    DWORD originalCode = 0;
    bool codeReplaced = false;
    if (!record) {
        if (request) information = *request;
    } else if (static_cast<uint32_t>(record->ExceptionCode) <= DumpKindCrash) {
        send = false;
    } else if (request && request->kind == DumpKindAssertion) {
        information = *request;
        if (serverLevel_ < AssertionKindLevel) information.kind = DumpKindWithRestore;
        information.code = static_cast<uint32_t>(record->ExceptionCode);
        information.address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
    } else if (request) {
        // The server reads the kind from the exception record itself and the
        // code from the assertion type; the record is put back afterwards.
        originalCode = record->ExceptionCode;
        codeReplaced = true;
        record->ExceptionCode = request->kind;
        sharedAssertion_.type = request->code;
        information = *request;
        information.address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
    } else {
        information.kind = DumpKindCrash;
        information.code = static_cast<uint32_t>(record->ExceptionCode);
        information.address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
    }
    // From the dump-request event on, the server may hold this process
    // suspended: outstanding from before the first message, so that the
    // watcher resumes the process if the server dies meanwhile.
    resumption_->beginRequest();
    if (send) sendFromCrashExchange(DumpRequestMessage, &information);

    bool written = waitForDump();
    // Resumed by the watcher past its bound: whatever the server says later,
    // this dump failed.
    if (resumption_->endRequest()) written = false;
    if (codeReplaced) record->ExceptionCode = originalCode;
    // Without the result message the dump's name is unknown: no success
    // that the host could not use.
    if (written && !readDumpResult(dumpDirectory, dumpId)) written = false;
    return written;
}

bool CrashServerClient::waitForDump() noexcept {
    if (!ResetEvent(event(DumpDoneEventHandle)) || !ResetEvent(event(DumpFailedEventHandle)) ||
        !SetEvent(event(DumpRequestEventHandle)))
        return false;
    HANDLE objects[3] = {event(DumpDoneEventHandle), event(DumpFailedEventHandle), event(ServerEndedHandle)};
    return WaitForMultipleObjects(3, objects, FALSE, DumpWaitBound) == WAIT_OBJECT_0;
}

bool CrashServerClient::readDumpResult(wchar_t* dumpDirectory, wchar_t* dumpId) noexcept {
    if (!messagePipe_) return false;
    CrashExchange& exchange = *crashExchange_;
    PipeMessage& message = exchange.freshMessage(serverLevel_);
    ReadBuffers buffers = {message.wireBuffer(), message.wireSize(), exchange.discard, sizeof(exchange.discard)};
    if (!readMessage(messagePipe_.get(), buffers, DumpResultReadBound, event(ServerEndedHandle),
                     exchange.completion.get()) ||
        message.messageType() != DumpResultMessage)
        return false;
    const auto* result = reinterpret_cast<const DumpResultPayload*>(message.payloadBuffer());
    // The server's fields need not be terminated: read no further than them.
    if (dumpDirectory) copyBoundedText(dumpDirectory, PipeTextCharacters, result->dumpDirectory, PipeTextCharacters);
    if (dumpId) copyBoundedText(dumpId, PipeTextCharacters, result->dumpId, PipeTextCharacters);
    return result->dumpId[0] != 0;
}

// ---- Messages ----

namespace {

void setApplicationInfo(PipeMessage&, const void*) noexcept {}  // never reached below level 6
void setApplicationInfo(LargePipeMessage& message, const void* record) noexcept { message.setApplicationInfo(record); }

// The extension record at the payload's start; the rest stays zero.
void putRegistrationExtension(PipeMessage& message, const void* extension) noexcept {
    std::memcpy(message.payloadBuffer(), extension, sizeof(RegistrationExtensionPayload));
}

}  // namespace

template <class Message>
uint32_t CrashServerClient::send(Message& message, uint32_t type, const void* payload, HANDLE completion) noexcept {
    message.setMessageType(type);
    switch (type) {
    case HostDataMessage:
    case HostTextMessage:
    case DumpRequestMessage:
    case HostSecondTextMessage:
        if (!payload) return 0;
        if (type == HostDataMessage)
            message.setShortPayload(payload);
        else if (type == DumpRequestMessage)
            message.setDumpRequestInfo(payload);
        else
            message.setText(payload);
        break;
    case HostSignalMessage6:
    case HostSignalMessage7:
        if (serverLevel_ < SignalMessagesLevel) return 1;
        break;
    case ApplicationInfoMessage:
        if (serverLevel_ < LargeMessagesLevel) return 1;
        if (!payload) return 0;
        setApplicationInfo(message, payload);
        break;
    case RegistrationExtensionMessage:
        if (serverLevel_ < ExtensionLevel) return 1;
        if (!payload) return 0;
        putRegistrationExtension(message, payload);
        break;
    default: break;  // 4 and unknown types go with an all-zero payload
    }
    if (message.messageType() == 0) return 0;
    if (!SetEvent(event(ClientMessageEventHandle))) return 0;
    if (!writePipe(messagePipe_.get(), message.wireBuffer(), message.wireSize(), MessageWriteBound, completion))
        return 0;
    HANDLE objects[2] = {event(MessageAcknowledgedEventHandle), event(ServerEndedHandle)};
    if (WaitForMultipleObjects(2, objects, FALSE, MessageAcknowledgedBound) != WAIT_OBJECT_0) return 0;
    ResetEvent(event(MessageAcknowledgedEventHandle));
    return 1;
}

uint32_t CrashServerClient::sendMessage(uint32_t type, const void* payload) noexcept {
    if (!messagePipe_) return 0;
    // On this thread's stack, so that messages of several threads never
    // share storage.
    if (serverLevel_ < LargeMessagesLevel) {
        PipeMessage message;
        return send(message, type, payload, nullptr);
    }
    LargePipeMessage message;
    return send(message, type, payload, nullptr);
}

uint32_t CrashServerClient::sendFromCrashExchange(uint32_t type, const void* payload) noexcept {
    if (!messagePipe_) return 0;
    CrashExchange& exchange = *crashExchange_;
    if (serverLevel_ < LargeMessagesLevel) {
        exchange.smallMessage.clear();
        return send(exchange.smallMessage, type, payload, exchange.completion.get());
    }
    exchange.largeMessage.clear();
    return send(exchange.largeMessage, type, payload, exchange.completion.get());
}

}  // namespace ZEFR
