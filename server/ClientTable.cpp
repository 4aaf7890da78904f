#include "server/ClientTable.h"

#include <cstdio>
#include <vector>

#include "server/DumpScheduler.h"

namespace ZEFR::server {

size_t ClientTable::placesKeptForOthers(const ServerOptions& options) noexcept {
    const size_t total = options.maxClients;
    return total / 4 > 0 ? total / 4 : 1;
}

size_t ClientTable::placesOfOneUser(const ServerOptions& options) noexcept {
    const size_t total = options.maxClients;
    const size_t kept = placesKeptForOthers(options);
    const size_t open = total > kept ? total - kept : 0;
    return options.maxClientsPerUser < open ? options.maxClientsPerUser : open;
}

ClientConnection* ClientTable::add(DWORD processId, const std::wstring& userSid, std::string& refusal) {
    refusal.clear();
    size_t ofProcess = 0, ofUser = 0;
    for (auto& entry : clients_) {
        if (entry.second->processId() == processId) ++ofProcess;
        if (entry.second->registration.userSid == userSid) ++ofUser;
    }
    const size_t total = context_.options.maxClients;
    const size_t ofOneUser = placesOfOneUser(context_.options);
    char text[200];
    if (clients_.size() >= total) {
        snprintf(text, sizeof(text), "too many registered clients (%zu)", total);
    } else if (ofUser >= ofOneUser) {
        if (ofOneUser < context_.options.maxClientsPerUser)
            snprintf(text, sizeof(text),
                     "too many registered clients of its user (%zu; %zu of the %zu places are kept for other users) "
                     "user=%s",
                     ofOneUser, placesKeptForOthers(context_.options), total, logText(userSid).c_str());
        else
            snprintf(text, sizeof(text), "too many registered clients of its user (%zu) user=%s", ofOneUser,
                     logText(userSid).c_str());
    } else if (ofProcess >= MaximumClientsPerProcess) {
        snprintf(text, sizeof(text), "too many registered clients of its process (%zu)", MaximumClientsPerProcess);
    } else {
        text[0] = '\0';
    }
    if (text[0] != '\0') {
        refusal = text;
        return nullptr;
    }
    auto client = std::make_unique<ClientConnection>(nextId_++, operations_, context_.log);
    client->registration.processId = processId;
    client->registration.userSid = userSid;
    ClientConnection* added = client.get();
    clients_[added->id()] = std::move(client);
    return added;
}

ClientConnection* ClientTable::find(uint64_t id) {
    auto found = clients_.find(id);
    return found == clients_.end() ? nullptr : found->second.get();
}

void ClientTable::activate(ClientConnection& client) {
    if (!client.startWatching(context_.queue)) {
        context_.log.problem("refused pid=%lu reason=the client's events cannot be watched error=%lu",
                             client.processId(), GetLastError());
        // Also ends the waits that did start. It destroys the client, so neither this function nor
        // its caller may use the reference afterwards; find with the id tells whether the client
        // is still there.
        forget(client.id(), nullptr);
        return;
    }
    const ClientRegistration& r = client.registration;
    context_.log.event(
        "registered pid=%lu level=%ld server-level=%ld acknowledged-level=%ld dump-type=0x%lx same-user=%s "
        "user=%s application=\"%s\" dump-directory=\"%s\" message-pipe=\"%s\"",
        r.processId, static_cast<long>(r.requestLevel), static_cast<long>(context_.options.level),
        static_cast<long>(r.acknowledgedLevel), static_cast<unsigned long>(r.dumpType), r.sameUser ? "yes" : "no",
        logText(r.userSid).c_str(),
        logText(r.shortInformation.text32, sizeof(r.shortInformation.text32) / sizeof(wchar_t)).c_str(),
        logText(r.dumpDirectory).c_str(), logText(r.messagePipeName).c_str());
}

void ClientTable::forget(uint64_t clientId, const char* why) {
    auto found = clients_.find(clientId);
    // Two notices can report the same end, for example a broken pipe and then the ended process;
    // the second finds nothing and returns.
    if (found == clients_.end()) return;
    // Ownership moves to a local variable, so the client is out of the table during the teardown,
    // yet lives until the function returns.
    std::unique_ptr<ClientConnection> client = std::move(found->second);
    clients_.erase(found);
    if (why != nullptr) context_.log.event("client-ended pid=%lu reason=%s", client->processId(), why);
    client->stopWatching();
    // A dump that waits for a writer is dropped; one being written ends on
    // its own and finds no client.
    if (client->job != 0) scheduler_.dropWaiting(client->job);
    // A separate job from the one the client asked for; both can be pending at once.
    if (client->outsideJob != 0) scheduler_.dropWaiting(client->outsideJob);
    client->cancelPipeIo();
    // Operations in flight keep their own buffers until the system is done.
}

size_t ClientTable::forgetAll() {
    std::vector<uint64_t> remaining;
    // The ids are collected first because forget erases map entries, which would invalidate the
    // loop's iterator.
    for (auto& entry : clients_) remaining.push_back(entry.first);
    for (uint64_t id : remaining) forget(id, nullptr);
    return remaining.size();
}

void ClientTable::onDumpRequest(uint64_t clientId) {
    ClientConnection* client = find(clientId);
    // A repeated request while one is running or deferred is dropped, not queued. An outsideJob
    // does not block a request.
    if (client == nullptr || !client->active() || client->job != 0 || client->dumpDeferred) return;
    if (context_.ending) {
        scheduler_.failDump(*client, "the server is ending", ERROR_SHUTDOWN_IN_PROGRESS);
        return;
    }
    // A server message the client has not read yet would be taken for the
    // dump result: the dump waits until it is read.
    if (client->awaitingRead()) {
        // Besides holding this request, the flag stops sendNextServerMessage, so no further
        // message can get in before the dump.
        client->dumpDeferred = true;
        return;
    }
    scheduler_.take(*client);
}

void ClientTable::onMessageRead(uint64_t clientId, bool timedOut) {
    ClientConnection* client = find(clientId);
    if (client != nullptr && client->onMessageRead(timedOut)) scheduler_.take(*client);
}

void ClientTable::onMessagePipeIo(IoOperation& operation, DWORD error, DWORD bytes) {
    ClientConnection* client = find(operation.owner);
    if (client == nullptr) return;
    // The reason is a string literal, so it stays valid while forget destroys the client that
    // returned it.
    if (const char* ended = client->onMessagePipeIo(operation, error, bytes)) forget(client->id(), ended);
}

void ClientTable::checkDeadlines(ULONGLONG now) {
    std::vector<uint64_t> unread;
    for (auto& entry : clients_)
        if (entry.second->readIsOverdue(now)) unread.push_back(entry.first);
    // Handled after the scan, since this can start a dump and so run code beyond this table. Each
    // id is looked up again, and one that has gone meanwhile is skipped.
    for (uint64_t id : unread) onMessageRead(id, true);
}

// The visitor must not forget the client it is given: erasing the current entry would break this
// iteration.
void ClientTable::forEachActive(const std::function<void(ClientConnection&)>& visit) {
    for (auto& entry : clients_)
        if (entry.second->active()) visit(*entry.second);
}

void ClientTable::stopWatchingAll() {
    // All waits end before any I/O is cancelled. The clients stay in the table and still count as
    // active; forgetAll is what removes them.
    for (auto& entry : clients_) entry.second->stopWatching();
    for (auto& entry : clients_) entry.second->cancelPipeIo();
}

}  // namespace ZEFR::server
