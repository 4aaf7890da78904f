// Every byte that crosses the crash server's pipes: the 3272-byte
// registration message, the message types of the message pipe and their
// payloads, with the checks of their sizes and offsets; the pipe names come
// with them (common/PipeNames.h). Layouts only: no state, nothing that calls
// the system, so the crash-server client and the crash server build on the
// same definitions.
#pragma once

#include <windows.h>
#include <rpc.h>

#include <cstddef>
#include <cstdint>

#include "common/PipeNames.h"
#include "zefrInterface.h"

namespace ZEFR {

// ---- Registration (master pipe) ----
constexpr uint32_t RegistrationRequestTag = 1;          // client to server
constexpr uint32_t RegistrationReplyTag = 2;            // server to client
constexpr uint32_t RegistrationAcknowledgementTag = 3;  // client to server
// The protocol level that a client's request carries.
constexpr int32_t ClientProtocolLevel = 3;
// Server levels above 3 are acknowledged as this level.
constexpr int32_t AcknowledgedModernLevel = 7;

constexpr size_t RegistrationTextCapacity = 256;  // characters with the terminator

// The roles of the eight handles of a registration reply, in field order.
enum RegistrationHandle : size_t {
    DumpRequestEventHandle = 0,
    DumpDoneEventHandle,
    DumpFailedEventHandle,
    ClientMessageEventHandle,
    ServerMessageEventHandle,
    MessageAcknowledgedEventHandle,
    MessageReadEventHandle,
    ServerEndedHandle,
    RegistrationHandleCount
};

// One layout for the request (tag 1), the reply (tag 2) and the
// acknowledgement (tag 3). Fields a sender does not set are zero. Addresses
// and handles are 64-bit values meaningful only in the client's process.
struct RegistrationMessage {
    uint32_t tag;
    int32_t protocolLevel;       // request: 3; reply: the server's; ack: the acknowledged level
    uint32_t processId;          // request: the client's; reply: the server's, never 0; ack: 0
    uint32_t threadLeftRunning;  // request: a client thread the server leaves running during its dumps, or 0
    uint64_t threadIdAddress;    // the client's shared thread-id field
    UUID clientId;               // the handler's identifier
    wchar_t dumpDirectory[RegistrationTextCapacity];
    wchar_t messagePipeName[RegistrationTextCapacity];
    uint32_t dumpType;                     // a MINIDUMP_TYPE value
    uint32_t dumpPlacement;                // reply only: how the server placed the client's dumps (DumpsInUserFolder)
    uint64_t exceptionPointersAddress;     // the client's shared exception-pointers field
    uint64_t assertionInformationAddress;  // the client's shared assertion-information field
    uint64_t handles[RegistrationHandleCount];                  // reply only, valid inside the client's process
    ZEFR_APPLICATION_INFORMATION_SHORT applicationInformation;  // request only; zero without one
};

// The reply's dumpPlacement: 0 when the dumps go to the directory that the
// request named (what a server that predates the field sends). Otherwise
// DumpsInUserFolder and, in the low byte, N: the dumps go to that directory
// with a backslash and the client's user SID (its text form, S-1-5-...)
// inserted after the drive and the first N names, where the server keeps
// one folder per user below a dump root (C:\dumps\app\<id> with N = 1
// becomes C:\dumps\S-1-5-21-...\app\<id>). Read by a client only from a
// reply that came from the pipe's own server; other bits are not yet used
// and make the client ignore the field.
constexpr uint32_t DumpsInUserFolder = 0x00010000u;
constexpr uint32_t DumpRootNamesMask = 0x000000ffu;

constexpr size_t RegistrationMessageSize = 3272;
static_assert(sizeof(UUID) == 16, "client id layout");
static_assert(sizeof(RegistrationMessage) == RegistrationMessageSize, "registration message size");
static_assert(offsetof(RegistrationMessage, tag) == 0, "registration layout");
static_assert(offsetof(RegistrationMessage, protocolLevel) == 4, "registration layout");
static_assert(offsetof(RegistrationMessage, processId) == 8, "registration layout");
static_assert(offsetof(RegistrationMessage, threadLeftRunning) == 12, "registration layout");
static_assert(offsetof(RegistrationMessage, threadIdAddress) == 16, "registration layout");
static_assert(offsetof(RegistrationMessage, clientId) == 24, "registration layout");
static_assert(offsetof(RegistrationMessage, dumpDirectory) == 40, "registration layout");
static_assert(offsetof(RegistrationMessage, messagePipeName) == 552, "registration layout");
static_assert(offsetof(RegistrationMessage, dumpType) == 1064, "registration layout");
static_assert(offsetof(RegistrationMessage, dumpPlacement) == 1068, "registration layout");
static_assert(offsetof(RegistrationMessage, exceptionPointersAddress) == 1072, "registration layout");
static_assert(offsetof(RegistrationMessage, assertionInformationAddress) == 1080, "registration layout");
static_assert(offsetof(RegistrationMessage, handles) == 1088, "registration layout");
static_assert(offsetof(RegistrationMessage, handles) + ServerEndedHandle * 8 == 1144, "registration layout");
static_assert(offsetof(RegistrationMessage, applicationInformation) == 1152, "registration layout");

// ---- Message pipe ----
// Every message in either direction: an 8-byte header (type, reserved) and a
// payload whose size the server's level fixes for the whole connection.
constexpr uint32_t PipeMessageHeaderSize = 8;
constexpr uint32_t SmallPayloadSize = 1040;
constexpr uint32_t LargePayloadSize = 21568;
constexpr uint32_t SmallWireSize = PipeMessageHeaderSize + SmallPayloadSize;  // 1048
constexpr uint32_t LargeWireSize = PipeMessageHeaderSize + LargePayloadSize;  // 21576
static_assert(SmallWireSize == 1048 && LargeWireSize == 21576, "pipe message sizes");

// Message types. 0 is never sent.
constexpr uint32_t HostDataMessage = 1;         // both ways: 20 bytes from the host / to the host's callback
constexpr uint32_t HostTextMessage = 2;         // client to server: a 260-character text
constexpr uint32_t DumpRequestMessage = 3;      // client to server: a dump request information record
constexpr uint32_t DumpResultMessage = 4;       // server to client: DumpResultPayload
constexpr uint32_t HostSecondTextMessage = 5;   // client to server: as type 2
constexpr uint32_t HostSignalMessage6 = 6;      // client to server: no payload, from level 4
constexpr uint32_t HostSignalMessage7 = 7;      // client to server: no payload, from level 4
constexpr uint32_t ApplicationInfoMessage = 8;  // client to server: the full record, from level 6
// Client to server, once, right after the registration and its type-8
// message, from level 8: RegistrationExtensionPayload. Sent to no server of
// a lower level (the client returns at once, as for type 8 below level 6).
constexpr uint32_t RegistrationExtensionMessage = 9;
constexpr uint32_t HighestMessageType = 9;  // the highest this build's server takes

// Protocol levels at which the server learns more.
constexpr int32_t SignalMessagesLevel = 4;  // types 6 and 7
constexpr int32_t LargeMessagesLevel = 6;   // 21576-byte messages and type 8
constexpr int32_t AssertionKindLevel = 7;   // dump request kind 4 (below: sent as kind 2)
constexpr int32_t ExtensionLevel = 8;       // type 9: where the client keeps its context and its watch
// A client still acknowledges every level above 3 as 7 (AcknowledgedModernLevel):
// the server tells a client of this build by the type-9 message it sends.

// Payload sizes of the client's types.
constexpr uint32_t HostDataPayloadSize = 20;  // a 16-byte block, then an unsigned 32-bit value
constexpr size_t PipeTextCharacters = 260;
constexpr uint32_t HostTextPayloadSize = PipeTextCharacters * sizeof(wchar_t);  // 520

// Payload of a type-4 message.
struct DumpResultPayload {
    wchar_t dumpDirectory[PipeTextCharacters];
    wchar_t dumpId[PipeTextCharacters];
};
static_assert(sizeof(DumpResultPayload) == SmallPayloadSize, "dump result layout");
static_assert(offsetof(DumpResultPayload, dumpId) == 520, "dump result layout");

// Payload of a type-9 message: where, in the client's memory, the server may
// read what the client keeps for its dumps and for its hang watch. Each block
// starts with its own size and layout version; the server reads at most the
// size given here, checks both, and never writes there. An address of 0 means
// the client keeps no such block. Blocks a server does not know (a later
// version) are ignored. The record is in the large payload, zero-filled
// after its own size.
struct RegistrationExtensionPayload {
    uint32_t size;     // of this record: sizeof(RegistrationExtensionPayload) for version 1
    uint32_t version;  // 1
    // The crash-safe context (tags, environment, release, user id,
    // breadcrumbs, attachments, consent) that goes into every dump.
    uint64_t contextAddress;
    uint32_t contextSize;
    uint32_t contextVersion;
    // The hang watch: the watched threads, their timeouts and their beats.
    uint64_t watchAddress;
    uint32_t watchSize;
    uint32_t watchVersion;
    uint8_t reserved[32];  // zero
};
constexpr uint32_t RegistrationExtensionVersion = 1;
static_assert(sizeof(RegistrationExtensionPayload) == 72, "registration extension layout");
static_assert(offsetof(RegistrationExtensionPayload, contextAddress) == 8, "registration extension layout");
static_assert(offsetof(RegistrationExtensionPayload, watchAddress) == 24, "registration extension layout");
static_assert(sizeof(RegistrationExtensionPayload) <= LargePayloadSize, "registration extension fits a message");

static_assert(HostTextPayloadSize == 520, "text payload size");
static_assert(sizeof(ZEFR_DUMP_REQUEST_INFORMATION) == 272, "dump request payload size");
static_assert(sizeof(ZEFR_APPLICATION_INFORMATION) == LargePayloadSize, "application information payload size");

}  // namespace ZEFR
