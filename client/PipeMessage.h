// The messages of the message pipe as the client builds and reads them.
//
// An object's storage from the type field on is the message's wire image, so
// a message is written with one WriteFile of wireSize() bytes from
// wireBuffer() and read the same way. The small message is 1048 bytes on the
// wire, the large one 21576; which one a connection uses follows the server's
// protocol level. Nothing here allocates, throws or calls the system.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/PipeProtocol.h"

namespace ZEFR {

class PipeMessage {
public:
    PipeMessage() noexcept = default;
    PipeMessage(const PipeMessage&) = delete;
    PipeMessage& operator=(const PipeMessage&) = delete;

    // The operations, in this order.
    virtual uint32_t messageType() const noexcept { return type_; }
    virtual void setMessageType(uint32_t type) noexcept { type_ = type; }
    // 20 bytes: a 16-byte block, then an unsigned 32-bit value.
    virtual void setShortPayload(const void* data) noexcept { copyToPayload(data, HostDataPayloadSize); }
    // A 260-character wide text field, copied whole.
    virtual void setText(const void* text) noexcept { copyToPayload(text, HostTextPayloadSize); }
    virtual void setDumpRequestInfo(const void* record) noexcept {
        copyToPayload(record, sizeof(ZEFR_DUMP_REQUEST_INFORMATION));
    }
    virtual uint32_t wireSize() const noexcept { return SmallWireSize; }
    virtual unsigned char* payloadBuffer() noexcept { return payload_; }
    virtual void* wireBuffer() noexcept { return &type_; }

    // Back to a new message's state (type 0, zero payload), for a message
    // object that is used again.
    void clear() noexcept { std::memset(wireBuffer(), 0, wireSize()); }

protected:
    void copyToPayload(const void* data, uint32_t size) noexcept { std::memcpy(payloadBuffer(), data, size); }

private:
    // The wire image: type, reserved word, payload. A large message's payload
    // goes on in the derived class's storage, right after this array.
    uint32_t type_ = 0;
    [[maybe_unused]] uint32_t reserved_ = 0;  // on the wire only, through wireBuffer()
    unsigned char payload_[SmallPayloadSize] = {};
};

class LargePipeMessage final : public PipeMessage {
public:
    LargePipeMessage() noexcept = default;

    uint32_t wireSize() const noexcept override { return LargeWireSize; }
    // The full application information record, 21568 bytes.
    virtual void setApplicationInfo(const void* record) noexcept {
        copyToPayload(record, sizeof(ZEFR_APPLICATION_INFORMATION));
    }

private:
    // Reached through payloadBuffer() and wireBuffer(), never by name.
    [[maybe_unused]] unsigned char payloadRest_[LargePayloadSize - SmallPayloadSize] = {};
};

// No padding anywhere: after the table pointer the storage is exactly the
// wire image, and the large payload runs on without a gap.
static_assert(sizeof(PipeMessage) == sizeof(void*) + SmallWireSize, "small message storage");
static_assert(sizeof(LargePipeMessage) == sizeof(void*) + LargeWireSize, "large message storage");

}  // namespace ZEFR
