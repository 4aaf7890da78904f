// The crash server: master pipes, registrations, clients, their messages and
// their dumps, all driven by one thread that takes notifications from a
// queue. Every pipe operation is overlapped and every wait on a client is a
// thread-pool wait that posts to the queue, so no client can stall another;
// dumps are written by helper processes in parallel.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/RegisteredWait.h"
#include "server/ServerLog.h"
#include "server/ServerOptions.h"
#include "server/SuspendedThreads.h"
#include "server/WriterProcess.h"
#include "upload/DumpUploader.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

struct RequestCheck;

class CrashServer {
public:
    CrashServer(const ServerOptions& options, ServerLog& log);
    ~CrashServer();
    CrashServer(const CrashServer&) = delete;
    CrashServer& operator=(const CrashServer&) = delete;

    // Creates the queue and the master pipes. Returns ExitClean or the exit
    // code for the failure.
    int start();
    // Serves until told to end, then finishes the dumps in progress.
    int run();

    // Safe from any thread.
    void postQuit();
    void postCommand(const std::string& line);
    void postEndOfInput();

private:
    struct IoOperation;
    struct MasterInstance;
    struct Client;
    struct DumpJob;

    enum class IoKind {
        MasterConnect,
        MasterRead,
        MasterReply,
        MasterAcknowledgement,
        MessageConnect,
        MessageRead,
        MessageWrite
    };

    // I/O
    IoOperation* beginIo(IoKind kind, uint64_t owner, HANDLE file, size_t bufferSize);
    bool issueConnect(IoOperation* operation);
    bool issueRead(IoOperation* operation);
    bool issueWrite(IoOperation* operation);
    void onIoDone(uint64_t operationId);

    // Master pipes
    bool createMasterInstance(const std::wstring& name, bool first, int& exitCode);
    void listen(MasterInstance& instance);
    void recycle(MasterInstance& instance);
    void onMasterIo(MasterInstance& instance, IoOperation& operation, DWORD error, DWORD bytes);
    void onRegistrationRequest(MasterInstance& instance, const uint8_t* bytes, DWORD size, DWORD error);
    std::string refuseReasonForClient(Client& client, const RequestCheck& check);

    // Clients
    Client* findClient(uint64_t id);
    void activate(Client& client);
    void forget(uint64_t clientId, const char* why);
    void listenForMessages(Client& client);
    void onMessageIo(Client& client, IoOperation& operation, DWORD error, DWORD bytes);
    void onClientMessage(Client& client, const uint8_t* bytes, DWORD size);
    bool writeToClient(Client& client, uint32_t type, const void* payload, size_t payloadSize, uint32_t wireSize);
    void sendNextServerMessage(Client& client);
    void onMessageRead(Client& client, bool timedOut);

    // Dumps
    void onDumpRequest(Client& client);
    void takeDumpRequest(Client& client);
    void failDump(Client& client, const char* what, DWORD error);
    void startWriters();
    bool startWriter(DumpJob& job);
    void onWriterEnded(uint64_t jobId);

    // Commands and lifecycle
    void onCommand(const std::string& line);
    void listClients();
    void beginShutdown(const char* why);
    void checkDeadlines();

    const ServerOptions options_;
    ServerLog& log_;
    velmor::lumo::osdep::UniqueHandle queue_;
    std::wstring programPath_;
    uint32_t maximumWriters_ = 1;
    bool ending_ = false;
    uint64_t nextId_ = 1;

    std::map<uint64_t, std::unique_ptr<IoOperation>> operations_;
    std::vector<std::unique_ptr<MasterInstance>> masters_;
    std::map<uint64_t, std::unique_ptr<Client>> clients_;
    std::map<uint64_t, std::unique_ptr<DumpJob>> jobs_;
    std::deque<uint64_t> waitingJobs_;
    size_t runningWriters_ = 0;
    std::vector<uint8_t> pipeSecurity_;  // self-relative security descriptor of the pipes, or empty
    // Sends the dumps written, on threads of its own; null without --upload.
    std::unique_ptr<DumpUploader> uploader_;
};

}  // namespace ZEFR::server
