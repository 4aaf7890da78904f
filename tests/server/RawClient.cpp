/*
 * Speaks the client side of the crash server's registration and dump protocol directly over named
 * pipes. registerWith comes first: it sends a request on the master pipe, takes the handles out of
 * the reply, acknowledges, and opens the message pipe named in its own request. The messaging and
 * dump calls then pair events from those handles with traffic on that pipe, and also wait on the
 * server-ended handle so that a dead server does not cost the whole bound. The request carries the
 * addresses of the client's shared fields, which requestDump fills before it signals.
 */
#include "RawClient.h"

#include <rpc.h>

#include <cstring>
#include <cwchar>

namespace ZEFR::servertest {

std::wstring sessionMasterPipe() {
    // Stays 0 if the lookup fails, which gives the name for session 0; session 1 gives the suffix
    // "_1".
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return std::wstring(GlobalMasterPipeName) + L"_" + std::to_wstring(session);
}

const char* describe(DumpOutcome outcome) {
    switch (outcome) {
    case DumpOutcome::Done: return "done";
    case DumpOutcome::Failed: return "failed";
    case DumpOutcome::ServerEnded: return "server-ended";
    case DumpOutcome::TimedOut: return "timed-out";
    case DumpOutcome::NotSent: return "not-sent";
    }
    // Reached only by a value that none of the cases lists.
    return "?";
}

std::wstring freshMessagePipeName() {
    UUID id = {};
    UuidCreate(&id);
    // The id takes 8+4+4+4+12 digits and 4 dashes, 36 characters, so 40 leaves room for the
    // terminator.
    wchar_t text[40];
    swprintf(text, 40, L"%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(id.Data1),
             id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
             id.Data4[6], id.Data4[7]);
    return std::wstring(PipeDirectory) + text;
}

// Callers must judge by the returned handle, not by error: after a busy first try and a successful
// second one, error still holds ERROR_PIPE_BUSY.
UniqueHandle openPipe(const std::wstring& name, DWORD& error) {
    error = 0;
    // WaitNamedPipeW reports a free instance without reserving it, so the second open can find the
    // pipe busy again. Any other error ends the loop at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueHandle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                      OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe) {
            // A client end opens in byte-read mode, while TransactNamedPipe needs message mode.
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
                error = GetLastError();
                return UniqueHandle();
            }
            return pipe;
        }
        error = GetLastError();
        if (error != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), 2000)) break;
    }
    return UniqueHandle();
}

// Returns 0 or the Windows error. The reply is empty after any failure, including an answer longer
// than RegistrationMessageSize, which fails with ERROR_MORE_DATA.
DWORD transactRaw(const std::wstring& masterPipe, const void* request, size_t size, std::vector<uint8_t>& reply) {
    reply.clear();
    DWORD error = 0;
    UniqueHandle pipe = openPipe(masterPipe, error);
    if (!pipe) return error;
    std::vector<uint8_t> buffer(RegistrationMessageSize);
    DWORD got = 0;
    if (!TransactNamedPipe(pipe.get(), const_cast<void*>(request), static_cast<DWORD>(size), buffer.data(),
                           static_cast<DWORD>(buffer.size()), &got, nullptr))
        return GetLastError();
    buffer.resize(got);
    reply = buffer;
    return 0;
}

RegistrationMessage makeRequest(const Registration& registration, const RawClient* fields) {
    RegistrationMessage request = {};
    request.tag = RegistrationRequestTag;
    request.protocolLevel = ClientProtocolLevel;
    request.processId = registration.processId;
    // Static, so that a request made without a client still carries addresses that stay valid in
    // this process.
    static uint32_t dummyThread = 0;
    static uint64_t dummyPointers = 0;
    static ZEFR_ASSERTION_INFORMATION dummyAssertion = {};
    request.threadIdAddress = reinterpret_cast<uintptr_t>(fields ? &fields->sharedThreadId : &dummyThread);
    request.exceptionPointersAddress =
        reinterpret_cast<uintptr_t>(fields ? &fields->sharedExceptionPointers : &dummyPointers);
    request.assertionInformationAddress =
        reinterpret_cast<uintptr_t>(fields ? &fields->sharedAssertion : &dummyAssertion);
    // The request starts zeroed and the copy stops one short of the capacity, so a longer path is
    // cut but still terminated.
    wcsncpy(request.dumpDirectory, registration.dumpDirectory.c_str(), RegistrationTextCapacity - 1);
    // A generated name exists only in the request; registerWith reads it back from there to open
    // the same pipe.
    std::wstring pipe = registration.messagePipeName.empty() ? freshMessagePipeName() : registration.messagePipeName;
    wcsncpy(request.messagePipeName, pipe.c_str(), RegistrationTextCapacity - 1);
    request.dumpType = registration.dumpType;
    if (registration.applicationName != nullptr)
        wcsncpy(request.applicationInformation.text32, registration.applicationName, 259);
    return request;
}

bool RawClient::registerWith(const Registration& registration, std::string& why) {
    RegistrationMessage request = makeRequest(registration, this);
    DWORD error = 0;
    UniqueHandle pipe = openPipe(registration.masterPipe, error);
    if (!pipe) {
        why = "master pipe cannot be opened, error " + std::to_string(error);
        return false;
    }
    RegistrationMessage reply = {};
    DWORD got = 0;
    if (!TransactNamedPipe(pipe.get(), &request, sizeof(request), &reply, sizeof(reply), &got, nullptr)) {
        why = "transaction failed, error " + std::to_string(GetLastError());
        return false;
    }
    if (got != sizeof(reply) || reply.tag != RegistrationReplyTag || reply.processId == 0) {
        why = "not a registration reply (" + std::to_string(got) + " bytes)";
        return false;
    }
    // Each value is taken over as an owned handle, indexed by its role. A zero ends the
    // registration, and those taken before it stay in handles_.
    for (size_t role = 0; role < RegistrationHandleCount; ++role) {
        if (reply.handles[role] == 0) {
            why = "reply handle " + std::to_string(role) + " is 0";
            return false;
        }
        handles_[role].reset(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(reply.handles[role])));
    }
    serverLevel_ = reply.protocolLevel;
    serverProcessId_ = reply.processId;
    RegistrationMessage acknowledgement = {};
    acknowledgement.tag = RegistrationAcknowledgementTag;
    // A server level up to the client's own is echoed; anything higher is answered with
    // AcknowledgedModernLevel.
    acknowledgement.protocolLevel = serverLevel_ > ClientProtocolLevel ? AcknowledgedModernLevel : serverLevel_;
    DWORD written = 0;
    if (!WriteFile(pipe.get(), &acknowledgement, sizeof(acknowledgement), &written, nullptr)) {
        why = "acknowledgement failed, error " + std::to_string(GetLastError());
        return false;
    }
    messagePipe_ = openPipe(request.messagePipeName, error);
    if (!messagePipe_) {
        why = "message pipe cannot be opened, error " + std::to_string(error);
        return false;
    }
    return true;
}

// A size of 0 means the negotiated wireSize(); another value sets the exact message length, which
// must hold the header and the payload.
bool RawClient::sendMessage(uint32_t type, const void* payload, size_t payloadSize, DWORD bound, uint32_t size) {
    if (!messagePipe_) return false;
    std::vector<uint8_t> message(size != 0 ? size : wireSize());
    memcpy(message.data(), &type, sizeof(type));
    if (payload != nullptr) memcpy(message.data() + PipeMessageHeaderSize, payload, payloadSize);
    SetEvent(handle(ClientMessageEventHandle));
    DWORD written = 0;
    if (!WriteFile(messagePipe_.get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr))
        return false;
    HANDLE waits[2] = {handle(MessageAcknowledgedEventHandle), handle(ServerEndedHandle)};
    // With both handles signalled the lower index wins, so an acknowledgement counts even if the
    // server has ended since.
    DWORD result = WaitForMultipleObjects(2, waits, FALSE, bound);
    // Cleared after every outcome, so that a signal already set cannot satisfy the next send's
    // wait.
    ResetEvent(handle(MessageAcknowledgedEventHandle));
    return result == WAIT_OBJECT_0;
}

DumpOutcome RawClient::requestDump(EXCEPTION_POINTERS* exceptionPointers, const ZEFR_ASSERTION_INFORMATION* assertion,
                                   wchar_t (&directory)[PipeTextCharacters], wchar_t (&dumpId)[PipeTextCharacters],
                                   DWORD bound) {
    directory[0] = L'\0';
    dumpId[0] = L'\0';
    if (!handle(DumpRequestEventHandle)) return DumpOutcome::NotSent;
    // The shared fields must be complete before the request event is set, since the server has had
    // their addresses since registration.
    sharedExceptionPointers = reinterpret_cast<uintptr_t>(exceptionPointers);
    sharedThreadId = GetCurrentThreadId();
    if (assertion != nullptr)
        sharedAssertion = *assertion;
    else
        memset(&sharedAssertion, 0, sizeof(sharedAssertion));
    // Old answers are cleared before the request is signalled; the reverse order could erase the
    // answer to this one.
    if (!ResetEvent(handle(DumpDoneEventHandle)) || !ResetEvent(handle(DumpFailedEventHandle)) ||
        !SetEvent(handle(DumpRequestEventHandle)))
        return DumpOutcome::NotSent;
    HANDLE waits[3] = {handle(DumpDoneEventHandle), handle(DumpFailedEventHandle), handle(ServerEndedHandle)};
    DWORD result = WaitForMultipleObjects(3, waits, FALSE, bound);
    if (result == WAIT_OBJECT_0 + 1) return DumpOutcome::Failed;
    if (result == WAIT_OBJECT_0 + 2) return DumpOutcome::ServerEnded;
    // A failed wait is reported as a timeout too.
    if (result != WAIT_OBJECT_0) return DumpOutcome::TimedOut;
    static uint8_t message[LargeWireSize];  // one dump at a time per process here
    DWORD got = 0;
    // The dump counts as done whatever the pipe delivers: without a full result message of the
    // right type, both texts stay empty.
    if (messagePipe_ && ReadFile(messagePipe_.get(), message, wireSize(), &got, nullptr) &&
        got >= PipeMessageHeaderSize + sizeof(DumpResultPayload)) {
        uint32_t type = 0;
        memcpy(&type, message, sizeof(type));
        if (type == DumpResultMessage) {
            const DumpResultPayload* payload =
                reinterpret_cast<const DumpResultPayload*>(message + PipeMessageHeaderSize);
            memcpy(directory, payload->dumpDirectory, sizeof(directory));
            memcpy(dumpId, payload->dumpId, sizeof(dumpId));
            directory[PipeTextCharacters - 1] = L'\0';
            dumpId[PipeTextCharacters - 1] = L'\0';
        }
    }
    return DumpOutcome::Done;
}

DumpOutcome RawClient::requestDump(EXCEPTION_POINTERS* exceptionPointers, const ZEFR_ASSERTION_INFORMATION* assertion,
                                   std::wstring& directory, std::wstring& dumpId, DWORD bound) {
    wchar_t directoryText[PipeTextCharacters], dumpIdText[PipeTextCharacters];
    DumpOutcome outcome = requestDump(exceptionPointers, assertion, directoryText, dumpIdText, bound);
    // Both arrays are terminated on every outcome, because the called overload empties them before
    // its first return.
    directory = directoryText;
    dumpId = dumpIdText;
    return outcome;
}

// On a timeout or an ended server the message is left as it was; a failed read empties it.
bool RawClient::readServerMessage(std::vector<uint8_t>& message, DWORD bound) {
    HANDLE waits[2] = {handle(ServerMessageEventHandle), handle(ServerEndedHandle)};
    if (WaitForMultipleObjects(2, waits, FALSE, bound) != WAIT_OBJECT_0) return false;
    message.assign(LargeWireSize, 0);
    DWORD got = 0;
    bool read = ReadFile(messagePipe_.get(), message.data(), static_cast<DWORD>(message.size()), &got, nullptr) != 0;
    message.resize(read ? got : 0);
    // Reset before the read is confirmed, so that the signal for a message sent in response to the
    // confirmation is not lost.
    ResetEvent(handle(ServerMessageEventHandle));
    SetEvent(handle(MessageReadEventHandle));
    return read;
}

}  // namespace ZEFR::servertest
