// The clients of the server, by id: it owns every ClientConnection, hands
// each of their queue notifications (dump request, message read, process
// ended, message-pipe I/O) to it, and does what concerns other parts: a dump
// request goes to the DumpScheduler, a client that is gone is forgotten
// (with a dump of it that still waits for a writer).
//
// Room is shared out by user: a client that registered and never opened
// its message pipe holds its place until its process ends, so no one user
// may take more than its share (--max-clients-per-user), and never the
// places kept for other users (a quarter of --max-clients): every other
// user still finds room.
//
// Threads: the server's main thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/ClientConnection.h"
#include "server/ServerContext.h"

namespace ZEFR::server {

class DumpScheduler;

class ClientTable {
public:
    static constexpr size_t MaximumClientsPerProcess = 8;
    // The defaults of --max-clients and --max-clients-per-user; the table
    // takes its limits from the server's options.
    static constexpr size_t MaximumClients = DefaultMaximumClients;
    static constexpr size_t MaximumClientsPerUser = DefaultMaximumClientsPerUser;

    // The places one user may hold at most, and those the table keeps for
    // the other users, from the options.
    static size_t placesKeptForOthers(const ServerOptions& options) noexcept;
    static size_t placesOfOneUser(const ServerOptions& options) noexcept;

    ClientTable(ServerContext& context, OverlappedOperations& operations, DumpScheduler& scheduler)
        : context_(context), operations_(operations), scheduler_(scheduler) {}
    ClientTable(const ClientTable&) = delete;
    ClientTable& operator=(const ClientTable&) = delete;

    // A new client of the process and user (SID text), not yet active; null
    // when the table, the user's share (placesOfOneUser) or the process's
    // share is full, with the reason for the log in refusal.
    ClientConnection* add(DWORD processId, const std::wstring& userSid, std::string& refusal);
    ClientConnection* find(uint64_t id);
    size_t size() const { return clients_.size(); }

    // The client acknowledged its registration.
    void activate(ClientConnection& client);
    // Drops the client; the reason is logged when given.
    void forget(uint64_t clientId, const char* why);
    // Drops them all, without a word in the log; returns how many there were.
    size_t forgetAll();

    // The queue's notifications for a client.
    void onDumpRequest(uint64_t clientId);
    void onMessageRead(uint64_t clientId, bool timedOut);
    void onMessagePipeIo(IoOperation& operation, DWORD error, DWORD bytes);
    // Server messages not read in time.
    void checkDeadlines(ULONGLONG now);

    // Every active client, in registration order.
    void forEachActive(const std::function<void(ClientConnection&)>& visit);

    // Before the server's queue and the operations go: no wait posts and no
    // pipe I/O is in flight any more.
    void stopWatchingAll();

private:
    ServerContext& context_;
    OverlappedOperations& operations_;
    DumpScheduler& scheduler_;
    std::map<uint64_t, std::unique_ptr<ClientConnection>> clients_;
    uint64_t nextId_ = 1;
};

}  // namespace ZEFR::server
