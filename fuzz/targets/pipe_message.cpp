// The messages that a registered client sends on its message pipe, as the
// server's connection reads them: any bytes of any size, for a connection
// of either message size, one after the other on the same connection (what
// one message leaves behind meets the next). Each is taken or refused, and
// every text a client sends reaches the log as a quoted field that ends at
// its closing quote. Windows-only: run by the replay driver.
//
// Input: per message, its framing (1 byte: bit 0 the large size of level 6,
// bit 1 a read the system cut short), its length (2 bytes) and its bytes.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "server/ClientConnection.h"
#include "server/OverlappedOperations.h"
#include "server/ServerLog.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace {

// One connection that reads every message of the run: its own process as
// the client, no pipe, no events; a quiet log that drops what nobody reads.
struct Connection {
    velmor::lumo::osdep::UniqueHandle queue{CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)};
    ZEFR::server::OverlappedOperations operations{queue.get()};
    ZEFR::server::ServerLog log{true};
    ZEFR::server::ClientConnection client{1, operations, log};
    uint64_t readId = 0;  // the read the connection waits on: the next id
};

void checkQuoted(const std::string& text) {
    // No raw quote, and no backslash right before the closing one.
    if (text.find('"') != std::string::npos || (!text.empty() && text.back() == '\\')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Connection* connection = new Connection;
    zefr_fuzz::FuzzInput input(data, size);
    for (int message = 0; message < 8 && input.left() > 0; ++message) {
        const uint8_t framing = input.take<uint8_t>();
        const uint16_t length = input.take<uint16_t>();
        const std::vector<uint8_t> bytes = input.takeBytes(length);
        ZEFR::server::ClientConnection& client = connection->client;
        client.registration.processId = GetCurrentProcessId();
        client.registration.wireSize = (framing & 1) ? ZEFR::LargeWireSize : ZEFR::SmallWireSize;

        ZEFR::server::IoOperation read;
        read.id = connection->readId;
        read.kind = ZEFR::server::IoKind::MessageRead;
        read.buffer.assign(ZEFR::LargeWireSize, 0);
        std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), read.buffer.size()),
                  read.buffer.begin());
        const DWORD error = (framing & 2) ? ERROR_MORE_DATA : 0;
        const DWORD got = static_cast<DWORD>(std::min<size_t>(bytes.size(), read.buffer.size()));
        if (client.onMessagePipeIo(read, error, got) != nullptr) std::abort();
        // The connection asked for its next read (on no pipe: it fails at
        // once); take it out, as the server's loop would on its completion.
        connection->readId = read.id + 1;
        if (connection->operations.find(connection->readId) == nullptr) std::abort();
        connection->operations.complete(connection->readId);
        DWORD bytesMoved = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        while (GetQueuedCompletionStatus(connection->queue.get(), &bytesMoved, &key, &overlapped, 0)) {}

        // What the log makes of the texts it was given.
        wchar_t text[ZEFR::PipeTextCharacters];
        std::memcpy(text, read.buffer.data() + ZEFR::PipeMessageHeaderSize, sizeof text);
        checkQuoted(ZEFR::server::logText(text, ZEFR::PipeTextCharacters));
        checkQuoted(ZEFR::server::logText(std::string(bytes.begin(), bytes.end())));
    }
    return 0;
}
