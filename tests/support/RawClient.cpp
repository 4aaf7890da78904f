/*
 * Plays the client side of the crash server's protocol over bounded pipe operations. registerWith
 * must succeed first: it obtains the event handles, the server's level and the message pipe that
 * the other RawClient calls use. After that, events announce and acknowledge while the message
 * pipe carries the data, and each wait also watches ServerEndedHandle so that a dead server ends
 * it early. The shared fields live in the client object, whose addresses go into the request, so
 * the object must stay in place while it is registered. transactRaw and makeRequest work without a
 * RawClient, for malformed or incomplete registrations.
 */
#include "tests/support/RawClient.h"

#include <rpc.h>

#include <cstring>
#include <cwchar>

#include "tests/support/Deadline.h"

namespace zefr_test {

using namespace ZEFR;

std::wstring sessionMasterPipe() {
    wchar_t name[MasterPipeNameCapacity];
    formatOwnSessionMasterPipeName(name);
    return name;
}

const char* describe(DumpOutcome outcome) {
    switch (outcome) {
    case DumpOutcome::Done: return "done";
    case DumpOutcome::Failed: return "failed";
    case DumpOutcome::ServerEnded: return "server-ended";
    case DumpOutcome::TimedOut: return "timed-out";
    case DumpOutcome::NotSent: return "not-sent";
    }
    return "?";
}

std::wstring freshMessagePipeName() {
    UUID id = {};
    UuidCreate(&id);
    wchar_t text[40];
    // The text is 36 characters (8-4-4-4-12 with four hyphens), so 40 leaves room for the
    // terminator.
    swprintf(text, 40, L"%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(id.Data1),
             id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
             id.Data4[6], id.Data4[7]);
    return std::wstring(PipeDirectory) + text;
}

BoundedPipe openPipe(const std::wstring& name, DWORD& error) { return openMessagePipe(name, 2000, error); }

// Sends no acknowledgement, and the pipe closes on return, so the exchange stops after the reply.
// A reply longer than RegistrationMessageSize comes back as ERROR_MORE_DATA with reply left empty.
DWORD transactRaw(const std::wstring& masterPipe, const void* request, size_t size, std::vector<uint8_t>& reply,
                  DWORD bound) {
    reply.clear();
    DWORD error = 0;
    BoundedPipe pipe = openPipe(masterPipe, error);
    if (!pipe) return error;
    std::vector<uint8_t> buffer(RegistrationMessageSize);
    PipeResult answered = pipe.transact(request, static_cast<DWORD>(size), buffer.data(),
                                        static_cast<DWORD>(buffer.size()), bound, "the registration transaction");
    if (!answered.ok()) return answered.error;
    buffer.resize(answered.bytes);
    reply = buffer;
    return 0;
}

RegistrationMessage makeRequest(const Registration& registration, const RawClient* fields) {
    RegistrationMessage request = {};
    request.tag = RegistrationRequestTag;
    request.protocolLevel = ClientProtocolLevel;
    request.processId = registration.processId;
    // Without a RawClient the request still carries addresses valid in this process. The dummies
    // are static so that they outlive this call, since the request is used after it returns.
    static uint32_t dummyThread = 0;
    static uint64_t dummyPointers = 0;
    static ZEFR_ASSERTION_INFORMATION dummyAssertion = {};
    request.threadIdAddress = reinterpret_cast<uintptr_t>(fields ? &fields->sharedThreadId : &dummyThread);
    request.exceptionPointersAddress =
        reinterpret_cast<uintptr_t>(fields ? &fields->sharedExceptionPointers : &dummyPointers);
    request.assertionInformationAddress =
        reinterpret_cast<uintptr_t>(fields ? &fields->sharedAssertion : &dummyAssertion);
    // The request was zeroed and at most capacity minus one characters are copied, so an overlong
    // text is cut but stays terminated.
    wcsncpy(request.dumpDirectory, registration.dumpDirectory.c_str(), RegistrationTextCapacity - 1);
    std::wstring pipe = registration.messagePipeName.empty() ? freshMessagePipeName() : registration.messagePipeName;
    wcsncpy(request.messagePipeName, pipe.c_str(), RegistrationTextCapacity - 1);
    request.dumpType = registration.dumpType;
    if (registration.applicationName != nullptr)
        wcsncpy(request.applicationInformation.text32, registration.applicationName, 259);
    return request;
}

// Keeps the failed result for lastPipeFailure(). A later success does not clear it, so it is
// meaningful only after a call has failed.
bool RawClient::succeeded(const PipeResult& result) {
    if (!result.ok()) lastFailure_ = result;
    return result.ok();
}

// Transaction and acknowledgement go over the same master pipe instance, which therefore stays
// open until this method returns. On failure, handles taken so far and the server's level may
// already be set, so the object should not be used as a registered client.
bool RawClient::registerWith(const Registration& registration, std::string& why) {
    RegistrationMessage request = makeRequest(registration, this);
    DWORD error = 0;
    BoundedPipe pipe = openPipe(registration.masterPipe, error);
    if (!pipe) {
        why = "master pipe cannot be opened, error " + std::to_string(error);
        return false;
    }
    RegistrationMessage reply = {};
    PipeResult answered = pipe.transact(&request, sizeof(request), &reply, sizeof(reply), RegistrationBound,
                                        "the reply to the registration request");
    if (!succeeded(answered)) {
        why = answered.describe();
        return false;
    }
    // Size, tag and process id are all checked before any handle value is used, since a shorter
    // reply would leave the rest of the struct zero.
    if (answered.bytes != sizeof(reply) || reply.tag != RegistrationReplyTag || reply.processId == 0) {
        why = "not a registration reply (" + std::to_string(answered.bytes) + " bytes)";
        return false;
    }
    for (size_t role = 0; role < RegistrationHandleCount; ++role) {
        if (reply.handles[role] == 0) {
            why = "reply handle " + std::to_string(role) + " is 0";
            return false;
        }
        // The numbers in the reply are used directly as handles of this process, and handles_
        // takes ownership of them.
        handles_[role].reset(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(reply.handles[role])));
    }
    serverLevel_ = reply.protocolLevel;
    serverProcessId_ = reply.processId;
    RegistrationMessage acknowledgement = {};
    acknowledgement.tag = RegistrationAcknowledgementTag;
    // A server above the client's level is answered with AcknowledgedModernLevel; one at or below
    // it gets its own level back.
    acknowledgement.protocolLevel = serverLevel_ > ClientProtocolLevel ? AcknowledgedModernLevel : serverLevel_;
    PipeResult acknowledged =
        pipe.write(&acknowledgement, sizeof(acknowledgement), RegistrationBound, "the write of the acknowledgement");
    if (!succeeded(acknowledged)) {
        why = acknowledged.describe();
        return false;
    }
    // Taken from the request and not from the registration, whose name may be empty; makeRequest
    // then made up a fresh one.
    messagePipe_ = openPipe(request.messagePipeName, error);
    if (!messagePipe_) {
        why = "message pipe cannot be opened, error " + std::to_string(error);
        return false;
    }
    return true;
}

// The message is a zero-filled block: type first, payload after the header, zeros to the end. A
// size of 0 picks the connection's wire size. A caller that passes its own size must leave room
// for the type and the whole payload, as the copies do not check it.
bool RawClient::sendMessage(uint32_t type, const void* payload, size_t payloadSize, DWORD bound, uint32_t size) {
    if (!messagePipe_) return false;
    std::vector<uint8_t> message(size != 0 ? size : wireSize());
    memcpy(message.data(), &type, sizeof(type));
    if (payload != nullptr) memcpy(message.data() + PipeMessageHeaderSize, payload, payloadSize);
    // The event announces the message before the write, which may not complete until the server
    // reads.
    SetEvent(handle(ClientMessageEventHandle));
    if (!succeeded(messagePipe_.write(message.data(), static_cast<DWORD>(message.size()), MessageWriteBound,
                                      "the write of a client message")))
        return false;
    HANDLE waits[2] = {handle(MessageAcknowledgedEventHandle), handle(ServerEndedHandle)};
    DWORD result = WaitForMultipleObjects(2, waits, FALSE, boundWithinTest(bound));
    // Cleared by hand after every wait, so that this acknowledgement is not taken for that of the
    // next message.
    ResetEvent(handle(MessageAcknowledgedEventHandle));
    return result == WAIT_OBJECT_0;
}

DumpOutcome RawClient::requestDump(EXCEPTION_POINTERS* exceptionPointers, const ZEFR_ASSERTION_INFORMATION* assertion,
                                   wchar_t (&directory)[PipeTextCharacters], wchar_t (&dumpId)[PipeTextCharacters],
                                   DWORD bound) {
    directory[0] = L'\0';
    dumpId[0] = L'\0';
    // Without a registration there is no request event, and nothing is sent.
    if (!handle(DumpRequestEventHandle)) return DumpOutcome::NotSent;
    // The server reads these fields out of this process, so they must be complete before the
    // request event is set below. The recorded thread is the calling one.
    sharedExceptionPointers = reinterpret_cast<uintptr_t>(exceptionPointers);
    sharedThreadId = GetCurrentThreadId();
    if (assertion != nullptr)
        sharedAssertion = *assertion;
    else
        memset(&sharedAssertion, 0, sizeof(sharedAssertion));
    // Results left over from an earlier dump are cleared before the request goes out; otherwise
    // the wait could return at once with the old outcome.
    if (!ResetEvent(handle(DumpDoneEventHandle)) || !ResetEvent(handle(DumpFailedEventHandle)) ||
        !SetEvent(handle(DumpRequestEventHandle)))
        return DumpOutcome::NotSent;
    HANDLE waits[3] = {handle(DumpDoneEventHandle), handle(DumpFailedEventHandle), handle(ServerEndedHandle)};
    DWORD result = WaitForMultipleObjects(3, waits, FALSE, boundWithinTest(bound));
    // When several are signalled the lowest index wins, so a finished dump is reported as Done or
    // Failed even if the server has ended since. A failed wait also falls under TimedOut.
    if (result == WAIT_OBJECT_0 + 1) return DumpOutcome::Failed;
    if (result == WAIT_OBJECT_0 + 2) return DumpOutcome::ServerEnded;
    if (result != WAIT_OBJECT_0) return DumpOutcome::TimedOut;
    static uint8_t message[LargeWireSize];  // one dump at a time per process here
    PipeResult got = messagePipe_.read(message, wireSize(), MessageReadBound, "the dump result message");
    // The dump is Done whatever becomes of this message: if it cannot be read, is too short or has
    // another type, both texts stay empty.
    if (succeeded(got) && got.bytes >= PipeMessageHeaderSize + sizeof(DumpResultPayload)) {
        uint32_t type = 0;
        memcpy(&type, message, sizeof(type));
        if (type == DumpResultMessage) {
            const DumpResultPayload* payload =
                reinterpret_cast<const DumpResultPayload*>(message + PipeMessageHeaderSize);
            // The parameters are references to arrays, so sizeof gives the whole array and not a
            // pointer. The last character is then overwritten, so that text filling the array
            // still ends.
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
    directory = directoryText;
    dumpId = dumpIdText;
    return outcome;
}

bool RawClient::readServerMessage(std::vector<uint8_t>& message, DWORD bound) {
    HANDLE waits[2] = {handle(ServerMessageEventHandle), handle(ServerEndedHandle)};
    if (WaitForMultipleObjects(2, waits, FALSE, boundWithinTest(bound)) != WAIT_OBJECT_0) return false;
    // Sized for the larger wire format whatever the server's level, then cut to the bytes
    // received, or to none if the read failed.
    message.assign(LargeWireSize, 0);
    PipeResult got = messagePipe_.read(message.data(), static_cast<DWORD>(message.size()), MessageReadBound,
                                       "an announced server message");
    bool read = succeeded(got);
    message.resize(read ? got.bytes : 0);
    // The announcement is cleared before the server is told that its message was read. In the
    // other order, a new announcement made in between would be wiped out.
    ResetEvent(handle(ServerMessageEventHandle));
    SetEvent(handle(MessageReadEventHandle));
    return read;
}

}  // namespace zefr_test
