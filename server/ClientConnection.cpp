#include "server/ClientConnection.h"

#include <cstdio>
#include <cstring>

#include "common/ContextBlock.h"
#include "server/PipeSecurity.h"

namespace ZEFR::server {

namespace {

constexpr ULONGLONG MessageReadMilliseconds = 10000;  // a client's watcher reading a server message
constexpr DWORD PipeBufferSize = 65536;

// Where a 64-bit process's own memory lies: a block outside it is no block
// of the client's.
constexpr uint64_t LowestUserAddress = 0x10000;
constexpr uint64_t UserAddressEnd = 0x00007FFFFFFF0000ull;
// The largest watch block taken, whatever its version.
constexpr uint32_t MaximumWatchSize = 1024 * 1024;

bool isBlockRange(uint64_t address, uint64_t size) {
    return address >= LowestUserAddress && address < UserAddressEnd && address % 8 == 0 && size != 0 &&
           size <= UserAddressEnd - address;
}

// What the extension's own bytes must hold: its size and version, zero
// reserved bytes and nothing after it in the payload.
std::string checkExtensionRecord(const RegistrationExtensionPayload& extension, const uint8_t* payload) {
    char text[160];
    if (extension.size != sizeof(RegistrationExtensionPayload)) {
        snprintf(text, sizeof(text), "type 9 of %lu bytes, not %lu", static_cast<unsigned long>(extension.size),
                 static_cast<unsigned long>(sizeof(RegistrationExtensionPayload)));
        return text;
    }
    if (extension.version != RegistrationExtensionVersion) {
        snprintf(text, sizeof(text), "type 9 of version %lu, not %lu", static_cast<unsigned long>(extension.version),
                 static_cast<unsigned long>(RegistrationExtensionVersion));
        return text;
    }
    for (uint8_t byte : extension.reserved)
        if (byte != 0) return "type 9 with reserved bytes that are not zero";
    for (size_t i = sizeof(RegistrationExtensionPayload); i < LargePayloadSize; ++i)
        if (payload[i] != 0) return "type 9 with bytes after its record";
    return {};
}

}  // namespace

std::string ClientConnection::createEventsAndMessagePipe(const PipeSecurity& security) {
    char text[200];
    // Auto-reset where only the server waits; manual where the client resets.
    const bool manualReset[ServerEndedHandle] = {false, true, true, false, true, true, false};
    // The index is the RegistrationHandle role, so the flags above must stay in that order. The
    // events have no name and start unsignalled.
    for (size_t role = 0; role < events_.size(); ++role) {
        events_[role].reset(CreateEventW(nullptr, manualReset[role], FALSE, nullptr));
        if (!events_[role]) {
            snprintf(text, sizeof(text), "events cannot be created error=%lu", GetLastError());
            return text;
        }
    }
    SECURITY_ATTRIBUTES attributes = security.attributes();
    // One instance, which must also be the first of its name: if another process already holds the
    // name, creation fails instead of joining that pipe. Message mode keeps message boundaries,
    // and onMessagePipeIo depends on the ERROR_MORE_DATA it gives for a message longer than the
    // read buffer.
    messagePipe_.reset(CreateNamedPipeW(
        registration.messagePipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, PipeBufferSize,
        PipeBufferSize, 0, &attributes));
    if (!messagePipe_) {
        // Saved at once, because later calls may overwrite the thread's last error and the value
        // is used twice below.
        DWORD error = GetLastError();
        snprintf(text, sizeof(text), "%s error=%lu",
                 error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY ? "message pipe name already in use"
                                                                          : "message pipe cannot be created",
                 error);
        return text;
    }
    listenForMessages();
    return {};
}

void ClientConnection::leaveRunningDuringDumps(DWORD threadId) {
    // Cleared first, so that each early return leaves no thread exempt, even if an earlier call
    // had set one.
    registration.threadLeftRunning = 0;
    if (threadId == 0) return;
    velmor::lumo::osdep::UniqueHandle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId));
    const DWORD owner = thread ? GetProcessIdOfThread(thread.get()) : 0;
    // The test for 0 matters by itself: a failed lookup gives owner 0, which would equal a
    // processId that is still at its default of 0.
    if (owner == 0 || owner != processId()) {
        log_.problem("thread-left-running-ignored pid=%lu thread=%lu reason=%s", processId(), threadId,
                     thread ? "a thread of another process" : "no such thread");
        return;
    }
    registration.threadLeftRunning = threadId;
}

// Needs process to be set already. The waits start in order and the first failure skips the rest;
// those already started keep running and active_ stays true, so on false the caller has to stop
// them, as ClientTable::activate does by forgetting the client.
bool ClientConnection::startWatching(HANDLE queue) {
    active_ = true;
    return dumpRequestWait_.start(queue, event(DumpRequestEventHandle), WaitDumpRequest, id_, false) &&
           messageReadWait_.start(queue, event(MessageReadEventHandle), WaitMessageRead, id_, false) &&
           endWait_.start(queue, process.get(), WaitClientEnded, id_, true);
}

void ClientConnection::stopWatching() {
    dumpRequestWait_.reset();
    messageReadWait_.reset();
    endWait_.reset();
}

void ClientConnection::cancelPipeIo() {
    // A null OVERLAPPED cancels the connect, read and write alike. Each still completes through
    // the queue, with an error.
    if (messagePipe_) CancelIoEx(messagePipe_.get(), nullptr);
}

void ClientConnection::listenForMessages() {
    pipeConnected_ = false;
    IoOperation* operation = operations_.begin(IoKind::MessageConnect, id_, messagePipe_.get(), 0);
    if (operation == nullptr) return;
    pipeOperation_ = operation->id;
    OverlappedOperations::issueConnect(*operation);
}

void ClientConnection::readNextMessage() {
    // The buffer has the large size even on a connection with small framing. A message that is too
    // long for the connection but fits the buffer therefore arrives whole, and the size test in
    // onClientMessage refuses it.
    IoOperation* read = operations_.begin(IoKind::MessageRead, id_, messagePipe_.get(), LargeWireSize);
    if (read == nullptr) return;
    pipeOperation_ = read->id;
    OverlappedOperations::issueRead(*read);
}

const char* ClientConnection::onMessagePipeIo(IoOperation& operation, DWORD error, DWORD bytes) {
    if (operation.kind == IoKind::MessageWrite) {
        if (writeOperation_ == operation.id) writeOperation_ = 0;
        if (error != 0) log_.problem("message-write-failed pid=%lu error=%lu", processId(), error);
        sendNextServerMessage();
        return nullptr;
    }
    if (pipeOperation_ != operation.id) return nullptr;
    pipeOperation_ = 0;
    if (operation.kind == IoKind::MessageConnect) {
        if (error != 0) {
            log_.problem("message-pipe-failed pid=%lu error=%lu", processId(), error);
            // Cancelled: the client is being forgotten.
            if (error == ERROR_OPERATION_ABORTED) return nullptr;
            // A caller that came and went before the connect, or a failure
            // of the moment: the pipe listens again, a few times in a row.
            if (++connectFailures_ > MaximumConnectFailures) return "its message pipe failed";
            DisconnectNamedPipe(messagePipe_.get());
            listenForMessages();
            return nullptr;
        }
        connectFailures_ = 0;
        ULONG connected = 0;
        if (!GetNamedPipeClientProcessId(messagePipe_.get(), &connected) || connected != processId()) {
            log_.problem("refused-message-pipe pid=%lu reason=opened by process %lu, not the registered client",
                         processId(), connected);
            DisconnectNamedPipe(messagePipe_.get());
            listenForMessages();
            return nullptr;
        }
        pipeConnected_ = true;
    } else if (error == ERROR_MORE_DATA) {
        pipeDiscarding_ = true;
    } else if (error != 0) {
        // The client closed its end: its handler is gone.
        pipeConnected_ = false;
        return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? "closed its message pipe"
                                                                               : "its message pipe failed";
    } else if (pipeDiscarding_) {
        pipeDiscarding_ = false;
        log_.problem("refused-message pid=%lu reason=message longer than %lu bytes", processId(),
                     static_cast<unsigned long>(registration.wireSize));
        SetEvent(event(MessageAcknowledgedEventHandle));
    } else {
        onClientMessage(operation.buffer.data(), bytes);
    }
    readNextMessage();
    return nullptr;
}

void ClientConnection::onClientMessage(const uint8_t* bytes, DWORD size) {
    // Every message is acknowledged, a refused one too: the client waits
    // for that before it goes on.
    struct Acknowledge {
        HANDLE event;
        ~Acknowledge() { SetEvent(event); }
    } acknowledge{event(MessageAcknowledgedEventHandle)};
    const DWORD pid = processId();
    if (size != registration.wireSize) {
        log_.problem("refused-message pid=%lu reason=message of %lu bytes, not %lu", pid, size,
                     static_cast<unsigned long>(registration.wireSize));
        return;
    }
    uint32_t type = 0;
    memcpy(&type, bytes, sizeof(type));
    const uint8_t* payload = bytes + PipeMessageHeaderSize;
    switch (type) {
    case HostDataMessage:
        log_.event("message pid=%lu type=1 payload=%s", pid, hexText(payload, HostDataPayloadSize).c_str());
        break;
    case HostTextMessage:
    case HostSecondTextMessage: {
        wchar_t text[PipeTextCharacters];
        memcpy(text, payload, sizeof(text));
        log_.event("message pid=%lu type=%lu text=\"%s\"", pid, static_cast<unsigned long>(type),
                   logText(text, PipeTextCharacters).c_str());
        break;
    }
    case DumpRequestMessage: {
        ZEFR_DUMP_REQUEST_INFORMATION& request = registration.lastRequest;
        memcpy(&request, payload, sizeof(request));
        registration.hasLastRequest = true;
        log_.event("message pid=%lu type=3 kind=%lu code=0x%08lx address=0x%llx time=\"%s\"", pid,
                   static_cast<unsigned long>(request.kind), static_cast<unsigned long>(request.code),
                   static_cast<unsigned long long>(request.address), logText(request.time, 64).c_str());
        break;
    }
    case HostSignalMessage6:
    case HostSignalMessage7: log_.event("message pid=%lu type=%lu", pid, static_cast<unsigned long>(type)); break;
    case ApplicationInfoMessage:
        if (registration.wireSize != LargeWireSize) {
            log_.problem("refused-message pid=%lu reason=type 8 below level 6", pid);
            break;
        }
        if (!registration.information) registration.information = std::make_unique<ZEFR_APPLICATION_INFORMATION>();
        memcpy(registration.information.get(), payload, sizeof(ZEFR_APPLICATION_INFORMATION));
        log_.event("message pid=%lu type=8 application=\"%s\" version=\"%s\"", pid,
                   logText(registration.information->text32, 260).c_str(),
                   logText(registration.information->text552, 1024).c_str());
        break;
    case RegistrationExtensionMessage: {
        // A server of a lower level knows no type 9, and says so as it would.
        if (registration.serverLevel < ExtensionLevel) {
            log_.problem("refused-message pid=%lu reason=unknown type 9", pid);
            break;
        }
        std::string refused = takeRegistrationExtension(payload);
        if (!refused.empty()) {
            log_.problem("refused-message pid=%lu reason=%s", pid, refused.c_str());
            break;
        }
        log_.event("message pid=%lu type=9 context=0x%llx context-size=%lu watch=0x%llx watch-size=%lu", pid,
                   static_cast<unsigned long long>(registration.contextAddress),
                   static_cast<unsigned long>(registration.contextSize),
                   static_cast<unsigned long long>(registration.watchAddress),
                   static_cast<unsigned long>(registration.watchSize));
        break;
    }
    default:
        log_.problem("refused-message pid=%lu reason=unknown type %lu", pid, static_cast<unsigned long>(type));
        break;
    }
}

// The client is trusted with nothing: every size, version and address is
// checked, and the context block's header is read out of the client before
// its address is kept. Nothing is written there, ever.
std::string ClientConnection::takeRegistrationExtension(const uint8_t* payload) {
    if (registration.extensionTaken) return "a second type 9; the first one stays";
    RegistrationExtensionPayload extension;
    memcpy(&extension, payload, sizeof(extension));
    std::string refused = checkExtensionRecord(extension, payload);
    if (!refused.empty()) return refused;
    char text[200];

    uint64_t contextAddress = 0;
    uint32_t contextSize = 0;
    if (extension.contextAddress != 0 && extension.contextVersion == ContextBlockVersion) {
        if (extension.contextSize != ContextBlockSize) {
            snprintf(text, sizeof(text), "type 9 context block of %lu bytes, not %lu",
                     static_cast<unsigned long>(extension.contextSize), static_cast<unsigned long>(ContextBlockSize));
            return text;
        }
        if (!isBlockRange(extension.contextAddress, extension.contextSize)) {
            snprintf(text, sizeof(text), "type 9 context block at 0x%llx, outside the client's memory or unaligned",
                     static_cast<unsigned long long>(extension.contextAddress));
            return text;
        }
        // The header says whether a block of this layout lies there.
        uint32_t header[7] = {};
        SIZE_T read = 0;
        if (!ReadProcessMemory(process.get(),
                               reinterpret_cast<const void*>(static_cast<uintptr_t>(extension.contextAddress)), header,
                               sizeof(header), &read) ||
            read != sizeof(header)) {
            snprintf(text, sizeof(text), "type 9 context block at 0x%llx cannot be read error=%lu",
                     static_cast<unsigned long long>(extension.contextAddress), GetLastError());
            return text;
        }
        if (header[0] != ContextBlockSize || header[1] != ContextBlockVersion || header[2] != ContextBlockMagic ||
            header[4] != ZEFR_MAXIMUM_TAGS || header[5] != ZEFR_MAXIMUM_BREADCRUMBS ||
            header[6] != ZEFR_MAXIMUM_ATTACHMENTS) {
            snprintf(text, sizeof(text), "type 9 context block at 0x%llx does not hold a context block",
                     static_cast<unsigned long long>(extension.contextAddress));
            return text;
        }
        contextAddress = extension.contextAddress;
        contextSize = extension.contextSize;
    } else if (extension.contextAddress == 0 && (extension.contextSize != 0 || extension.contextVersion != 0)) {
        return "type 9 with a context size or version but no address";
    } else if (extension.contextAddress != 0) {
        // A later version: the dumps go without the context.
        log_.problem("context-ignored pid=%lu reason=context block of version %lu, not %lu", processId(),
                     static_cast<unsigned long>(extension.contextVersion),
                     static_cast<unsigned long>(ContextBlockVersion));
    }

    if (extension.watchAddress != 0 &&
        (extension.watchSize > MaximumWatchSize || !isBlockRange(extension.watchAddress, extension.watchSize))) {
        snprintf(text, sizeof(text), "type 9 watch block of %lu bytes at 0x%llx, outside the client's memory",
                 static_cast<unsigned long>(extension.watchSize),
                 static_cast<unsigned long long>(extension.watchAddress));
        return text;
    }
    if (extension.watchAddress == 0 && (extension.watchSize != 0 || extension.watchVersion != 0))
        return "type 9 with a watch size or version but no address";

    registration.extensionTaken = true;
    registration.contextAddress = contextAddress;
    registration.contextSize = contextSize;
    registration.watchAddress = extension.watchAddress;
    registration.watchSize = extension.watchSize;
    registration.watchVersion = extension.watchVersion;
    return {};
}

// The buffer is wireSize bytes long, and the caller must make sure that the header and payloadSize
// fit in it. The payload is copied, so it need not outlive the call.
bool ClientConnection::writeMessage(uint32_t type, const void* payload, size_t payloadSize, uint32_t wireSize) {
    if (!pipeConnected_ || writeOperation_ != 0) return false;
    IoOperation* write = operations_.begin(IoKind::MessageWrite, id_, messagePipe_.get(), wireSize);
    if (write == nullptr) return false;
    memcpy(write->buffer.data(), &type, sizeof(type));
    memcpy(write->buffer.data() + PipeMessageHeaderSize, payload, payloadSize);
    writeOperation_ = write->id;
    if (!OverlappedOperations::issueWrite(*write)) {
        // No completion is expected after an immediate failure, so the id is cleared here;
        // otherwise it would block all later writes.
        writeOperation_ = 0;
        return false;
    }
    return true;
}

// True means accepted, not sent. The limit counts waiting messages only: if the first is announced
// at once and stays unread, 64 more fit behind it and the 66th is refused.
bool ClientConnection::queueServerMessage(const std::array<uint8_t, HostDataPayloadSize>& payload) {
    if (!pipeConnected_ || serverMessages_.waiting.size() >= ServerMessageQueue::MaximumQueued) return false;
    serverMessages_.waiting.push_back(payload);
    sendNextServerMessage();
    return true;
}

void ClientConnection::sendNextServerMessage() {
    if (serverMessages_.waiting.empty() || serverMessages_.awaitingRead || job != 0 || dumpDeferred) return;
    const auto& next = serverMessages_.waiting.front();
    // On failure the message stays at the front, and a later call tries it again.
    if (!writeMessage(HostDataMessage, next.data(), HostDataPayloadSize, LargeWireSize)) return;
    // Formatted before pop_front, which destroys the element that next refers to.
    std::string payload = hexText(next.data(), HostDataPayloadSize);
    serverMessages_.waiting.pop_front();
    // The message is in the pipe (or on its way): announce it.
    SetEvent(event(ServerMessageEventHandle));
    serverMessages_.awaitingRead = true;
    // Announced at tick 50000, the message has until 60000 and counts as overdue from 60001.
    serverMessages_.readDeadline = GetTickCount64() + MessageReadMilliseconds;
    log_.event("server-message pid=%lu type=1 payload=%s", processId(), payload.c_str());
}

bool ClientConnection::onMessageRead(bool timedOut) {
    // Ignores an event that no announced message accounts for, such as a read that comes after its
    // deadline has already been handled.
    if (!serverMessages_.awaitingRead) return false;
    serverMessages_.awaitingRead = false;
    if (timedOut) {
        log_.problem("server-message-unread pid=%lu reason=not read within %llu ms, %zu queued messages dropped",
                     processId(), static_cast<unsigned long long>(MessageReadMilliseconds),
                     serverMessages_.waiting.size());
        serverMessages_.waiting.clear();
    } else {
        log_.event("message-read pid=%lu", processId());
    }
    // The deferred dump goes ahead of queued messages. Nothing is sent on this path; the queue
    // moves again at a later sendNextServerMessage call.
    if (dumpDeferred) {
        dumpDeferred = false;
        return true;
    }
    sendNextServerMessage();
    return false;
}

}  // namespace ZEFR::server
