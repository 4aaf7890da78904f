// zefr_test_peer: a crash server for the client tests, scripted by its
// command line. It listens on one or more master pipes, registers clients,
// serves their message pipes and dump requests, and records every byte it
// receives (PeerRecord.h).
//
//   --pipe NAME             a master pipe to listen on (repeatable)
//   --ready NAME            a named event set once every master pipe listens
//   --record DIR            where the records go
//   --level N               the protocol level of the reply (default 7)
//   --reply ok|zero-handle|wrong-tag|pid0|foreign-pid|never
//   --messages ack|never    acknowledge client messages or not
//   --dump done|done-other|done-silent|fail|die|ignore
//                           answer to a dump request: write the dump and a
//                           type-4 result, another type or nothing; signal
//                           dump-failed; end the process; do nothing
//   --dump-writer real|stub the dump itself: MiniDumpWriteDump of the client
//                           (default) or a small file that only stands for one
//   --server-message T[:SIZE]  a server message of type T, SIZE bytes long
//                           (default the level's size), sent after the client
//                           opened its message pipe (repeatable)
//   --serve-after-type T    send the server messages only after the first
//                           client message of type T instead
//   --lifetime MS           end after this long (default 120000)
#include <windows.h>
#include <dbghelp.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "common/PipeProtocol.h"
#include "tests/peer/PeerRecord.h"

namespace {

using namespace ZEFR;

// Plays the server side of the client protocol with one thread per master pipe and one more per
// acknowledged client. wmain fills the global script from the command line, opens the ready event,
// starts the listeners and sleeps out the lifetime. A listener passes each connection to
// registerClient, which exchanges request, reply and acknowledgement and then starts serveSession.
// That thread waits on the session's events and turns each signal into a recorded message or a
// dump, until the client process ends. The threads share script without a lock, because nothing
// writes to it once they run.
enum class Reply { Ok, ZeroHandle, WrongTag, Pid0, ForeignPid, Never };
// Done, DoneOther and DoneSilent share one path in serveDumpRequest and differ only in the message
// after the done event; the other three leave before a dump file is created.
enum class DumpAnswer { Done, DoneOther, DoneSilent, Fail, Die, Ignore };

struct Script {
    std::vector<std::wstring> pipes;
    std::wstring readyEvent;
    std::wstring recordDirectory;
    int32_t level = 7;
    Reply reply = Reply::Ok;
    bool acknowledge = true;
    DumpAnswer dump = DumpAnswer::Done;
    bool realDumps = true;
    // "--server-message 3:100" is stored as {3, 100} and a plain "3" as {3, 0}.
    std::vector<std::pair<uint32_t, uint32_t>> serverMessages;  // type, size (0: the level's)
    uint32_t serveAfterType = 0;                                // 0: at once
    DWORD lifetime = 120000;
};

Script script;
// Incremented with an interlocked call because several listeners may register clients at once; the
// numbers start at 1 and go into record names and dump ids.
volatile LONG registrations = 0;
// Counts the master pipes that have their first instance. With two pipes, the listener that raises
// it to 2 signals readyEvent.
volatile LONG listening = 0;
HANDLE readyEvent = nullptr;

void record(const std::wstring& name, const void* data, size_t size) {
    if (script.recordDirectory.empty()) return;
    std::wstring path = script.recordDirectory + L"\\" + name;
    std::wstring temporary = path + L".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr);
    // The file was opened without sharing, so it must be closed before the rename can succeed.
    CloseHandle(file);
    MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Without k the name has one number: numbered(L"ack", 2) gives "ack-2.bin", while
// numbered(L"message", 2, 3) gives "message-2-3.bin".
std::wstring numbered(const wchar_t* stem, long n, long k = -1) {
    wchar_t name[64];
    if (k < 0)
        swprintf(name, 64, L"%ls-%ld.bin", stem, n);
    else
        swprintf(name, 64, L"%ls-%ld-%ld.bin", stem, n, k);
    return name;
}

// The size of a whole message, header included, as writeMessage expects it. LargeMessagesLevel
// itself already gets the large size.
uint32_t levelWireSize() { return script.level < LargeMessagesLevel ? SmallWireSize : LargeWireSize; }

// State of one client. registerClient creates and fills it, then hands it to the serveSession
// thread, which alone uses it from there on; its counters therefore need no interlocked access.
struct Session {
    long number = 0;
    RegistrationMessage request = {};
    DWORD clientId = 0;
    HANDLE client = nullptr;  // the client's process
    HANDLE events[7] = {};    // ours, by role (RegistrationHandle)
    // Stays invalid when the client named no message pipe or the pipe could not be created; the
    // functions that use it test for that.
    HANDLE messagePipe = INVALID_HANDLE_VALUE;
    long messages = 0;
    long dumps = 0;
};

// Reads one whole message, however long.
std::vector<unsigned char> readWhole(HANDLE pipe) {
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    // In message read mode a message longer than the chunk makes ReadFile fail with
    // ERROR_MORE_DATA although the chunk was filled. A message of 150000 bytes takes three reads:
    // 65536, 65536 and 18928. Any other failure ends the loop with what has arrived, possibly
    // nothing.
    for (;;) {
        DWORD read = 0;
        BOOL done = ReadFile(pipe, chunk, sizeof(chunk), &read, nullptr);
        bytes.insert(bytes.end(), chunk, chunk + read);
        if (done || GetLastError() != ERROR_MORE_DATA) return bytes;
    }
}

// Sends the type, the payload behind the header and zeros up to wireSize, in a single write so
// that the message-type pipe delivers one message.
bool writeMessage(HANDLE pipe, uint32_t type, const void* payload, size_t payloadSize, uint32_t wireSize) {
    // A wireSize below the header size is raised to it, which keeps the subtraction below from
    // wrapping around.
    std::vector<unsigned char> wire(wireSize < PipeMessageHeaderSize ? PipeMessageHeaderSize : wireSize, 0);
    std::memcpy(wire.data(), &type, sizeof(type));
    // A payload that does not fit is cut: with 10 bytes left after the header, 54 of 64 payload
    // bytes are dropped.
    if (payload)
        std::memcpy(wire.data() + PipeMessageHeaderSize, payload,
                    payloadSize < wire.size() - PipeMessageHeaderSize ? payloadSize
                                                                      : wire.size() - PipeMessageHeaderSize);
    DWORD written = 0;
    return WriteFile(pipe, wire.data(), static_cast<DWORD>(wire.size()), &written, nullptr) != FALSE;
}

template <class T>
bool readClient(const Session& session, uint64_t address, T& value) {
    // Succeeds only when all of T was read. Callers pass zeroed targets, so an address of 0 leaves
    // the field 0.
    SIZE_T read = 0;
    return address != 0 &&
           ReadProcessMemory(session.client, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), &value,
                             sizeof(T), &read) &&
           read == sizeof(T);
}

// Reads the client's state through the addresses given at registration, records it, then answers
// as scripted. The addresses are followed anew for each request, since the values behind them
// change.
void serveDumpRequest(Session& session) {
    long k = ++session.dumps;
    DumpRequestSeen seen = {};
    readClient(session, session.request.threadIdAddress, seen.threadId);
    readClient(session, session.request.exceptionPointersAddress, seen.exceptionPointers);
    EXCEPTION_POINTERS pointers = {};
    // Two steps through client memory: the EXCEPTION_POINTERS hold the address of the exception
    // record, and the record begins with its 32-bit code. The structure is read with the peer's
    // own layout, so both processes need the same pointer size.
    if (seen.exceptionPointers && readClient(session, seen.exceptionPointers, pointers) && pointers.ExceptionRecord)
        readClient(session, reinterpret_cast<uintptr_t>(pointers.ExceptionRecord), seen.exceptionCode);
    readClient(session, session.request.assertionInformationAddress, seen.assertion);
    // Recorded before the answer, so that Die and Ignore leave a record too.
    record(numbered(L"dump", session.number, k), &seen, sizeof(seen));

    switch (script.dump) {
    // The client can notice this through the process handle it got as ServerEndedHandle, which
    // becomes signaled.
    case DumpAnswer::Die: ExitProcess(9);
    case DumpAnswer::Fail: SetEvent(session.events[DumpFailedEventHandle]); return;
    case DumpAnswer::Ignore: return;
    default: break;
    }
    DumpResultPayload result = {};
    wcsncpy(result.dumpDirectory, session.request.dumpDirectory, PipeTextCharacters - 1);
    // Process id, registration and dump number keep ids apart: the second dump of registration 1
    // in process 1234 is "peerdump-1234-1-2".
    swprintf(result.dumpId, PipeTextCharacters, L"peerdump-%lu-%ld-%ld", GetCurrentProcessId(), session.number, k);
    // The result is not needed: an existing directory is fine, and a missing one makes CreateFileW
    // fail, which is reported as a failed dump.
    CreateDirectoryW(result.dumpDirectory, nullptr);
    std::wstring path = std::wstring(result.dumpDirectory) + L"\\" + result.dumpId + L".dmp";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    BOOL written = FALSE;
    if (file != INVALID_HANDLE_VALUE && !script.realDumps) {
        static const char stub[] = "stands for a dump";
        DWORD count = 0;
        written = WriteFile(file, stub, sizeof(stub), &count, nullptr);
        CloseHandle(file);
    } else if (file != INVALID_HANDLE_VALUE) {
        MINIDUMP_EXCEPTION_INFORMATION exception = {};
        exception.ThreadId = seen.threadId;
        exception.ExceptionPointers =
            reinterpret_cast<EXCEPTION_POINTERS*>(static_cast<uintptr_t>(seen.exceptionPointers));
        // The exception pointers are addresses in the client, so MiniDumpWriteDump has to read
        // them there and not in the peer.
        exception.ClientPointers = TRUE;
        written = MiniDumpWriteDump(session.client, session.clientId, file,
                                    static_cast<MINIDUMP_TYPE>(session.request.dumpType),
                                    seen.exceptionPointers ? &exception : nullptr, nullptr, nullptr);
        CloseHandle(file);
    }
    // Also reached when the file could not be created, since written is then still FALSE.
    if (!written) {
        SetEvent(session.events[DumpFailedEventHandle]);
        return;
    }
    // The file is closed by now, so a client woken by this event finds it complete. DoneSilent
    // stops here.
    SetEvent(session.events[DumpDoneEventHandle]);
    if (script.dump == DumpAnswer::Done)
        writeMessage(session.messagePipe, DumpResultMessage, &result, sizeof(result), levelWireSize());
    else if (script.dump == DumpAnswer::DoneOther)
        writeMessage(session.messagePipe, HostTextMessage, &result, sizeof(result), levelWireSize());
}

// Sends the scripted messages in lockstep: write, signal, wait until the client has read, then the
// next. It runs on the session's thread, so client messages and dump requests wait meanwhile.
void sendServerMessages(Session& session) {
    uint32_t served = 0;
    for (size_t i = 0; i < script.serverMessages.size(); ++i) {
        uint32_t type = script.serverMessages[i].first;
        uint32_t size = script.serverMessages[i].second ? script.serverMessages[i].second : levelWireSize();
        // The payload: the message's index, then bytes the tests can check.
        unsigned char payload[64];
        // After the index is copied over the first four bytes, the rest runs from 0x44 at offset 4
        // to 0x7F at offset 63.
        for (size_t b = 0; b < sizeof(payload); ++b) payload[b] = static_cast<unsigned char>(0x40 + b);
        uint32_t index = static_cast<uint32_t>(i);
        std::memcpy(payload, &index, sizeof(index));
        // Without a message pipe only the events go out.
        if (session.messagePipe != INVALID_HANDLE_VALUE &&
            !writeMessage(session.messagePipe, type, payload, sizeof(payload), size))
            break;
        SetEvent(session.events[ServerMessageEventHandle]);
        // A client that does not confirm within 30 s ends the series, and that message is not
        // counted.
        if (WaitForSingleObject(session.events[MessageReadEventHandle], 30000) != WAIT_OBJECT_0) break;
        // The event is manual-reset; left set, it would let the next wait return before the client
        // had read anything.
        ResetEvent(session.events[MessageReadEventHandle]);
        ++served;
    }
    // Written after an early end too, so the file's appearance tells a test that the series is
    // over.
    record(numbered(L"served", session.number), &served, sizeof(served));
}

DWORD WINAPI serveSession(void* parameter) {
    Session& session = *static_cast<Session*>(parameter);
    // Blocks until the client opens its message pipe. A client that was faster makes the call fail
    // with ERROR_PIPE_CONNECTED, which counts as success.
    if (session.messagePipe != INVALID_HANDLE_VALUE && !ConnectNamedPipe(session.messagePipe, nullptr) &&
        GetLastError() != ERROR_PIPE_CONNECTED)
        return 0;
    // True from the start when nothing has to be awaited; later it keeps a second message of the
    // awaited type from starting the series again.
    bool served = script.serveAfterType == 0;
    if (served) sendServerMessages(session);
    for (;;) {
        HANDLE objects[3] = {session.events[ClientMessageEventHandle], session.events[DumpRequestEventHandle],
                             session.client};
        // When several objects are signaled, the lowest index wins: a waiting message is taken
        // before a dump request, and both before the end of the client.
        DWORD wait = WaitForMultipleObjects(3, objects, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0) {
            // Reset before the read, so that a signal arriving during the handling is kept for the
            // next round.
            ResetEvent(session.events[ClientMessageEventHandle]);
            std::vector<unsigned char> message = readWhole(session.messagePipe);
            // Recorded before the acknowledgement, so the record was already attempted when the
            // client goes on.
            record(numbered(L"message", session.number, ++session.messages), message.data(), message.size());
            if (script.acknowledge) SetEvent(session.events[MessageAcknowledgedEventHandle]);
            if (!served && message.size() >= 4 && message[0] == script.serveAfterType) {
                served = true;
                sendServerMessages(session);
            }
        } else if (wait == WAIT_OBJECT_0 + 1) {
            ResetEvent(session.events[DumpRequestEventHandle]);
            serveDumpRequest(session);
        } else {
            return 0;  // the client is gone
        }
    }
}

// Returns a handle value that is valid only in the client's process, or 0 if duplication failed.
// The client handle needs PROCESS_DUP_HANDLE.
uint64_t giveToClient(HANDLE client, HANDLE ours, DWORD access, DWORD options) {
    HANDLE theirs = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), ours, client, &theirs, access, FALSE, options)) return 0;
    return reinterpret_cast<uintptr_t>(theirs);
}

// Waits until the client closes the master pipe.
void drainUntilClosed(HANDLE pipe) {
    unsigned char bytes[4096];
    DWORD read = 0;
    // What arrives is thrown away; a message longer than the buffer is no reason to stop, a broken
    // pipe is.
    while (ReadFile(pipe, bytes, sizeof(bytes), &read, nullptr) || GetLastError() == ERROR_MORE_DATA) {}
}

// Runs on the listener's thread, so a further client of the same pipe can connect but gets no
// reply until this returns.
void registerClient(HANDLE pipe) {
    auto* session = new Session;
    DWORD read = 0;
    if (!ReadFile(pipe, &session->request, sizeof(session->request), &read, nullptr) ||
        read != sizeof(session->request)) {
        delete session;
        return;
    }
    session->number = InterlockedIncrement(&registrations);
    // Recorded as received, before the terminators are forced into its text fields below.
    record(numbered(L"request", session->number), &session->request, sizeof(session->request));
    if (script.reply == Reply::Never) {
        drainUntilClosed(pipe);
        delete session;
        return;
    }
    ULONG clientId = 0;
    GetNamedPipeClientProcessId(pipe, &clientId);
    session->clientId = clientId;
    // Duplication serves giveToClient, reading and querying serve the dump, and SYNCHRONIZE lets
    // serveSession wait for the client's end.
    session->client =
        OpenProcess(PROCESS_DUP_HANDLE | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, clientId);
    // Manual-reset and initially unset, so whoever consumes a signal must reset the event.
    for (HANDLE& event : session->events) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Only a server that means to register the client takes its message pipe.
    bool validReply = script.reply == Reply::Ok;
    // Created before the reply goes out, so the client can open the pipe as soon as it has the
    // reply.
    if (validReply && session->request.messagePipeName[0] != L'\0') {
        session->request.messagePipeName[RegistrationTextCapacity - 1] = L'\0';
        session->messagePipe =
            CreateNamedPipeW(session->request.messagePipeName, PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    }
    session->request.dumpDirectory[RegistrationTextCapacity - 1] = L'\0';

    RegistrationMessage reply = {};
    // Each faulty reply spoils one field and keeps the rest as usual, so a test sees the client
    // react to that field alone.
    reply.tag = script.reply == Reply::WrongTag ? 7 : RegistrationReplyTag;
    reply.protocolLevel = script.level;
    reply.processId = script.reply == Reply::Pid0         ? 0
                      : script.reply == Reply::ForeignPid ? clientId
                                                          : GetCurrentProcessId();
    for (size_t role = 0; role < ServerEndedHandle; ++role)
        reply.handles[role] = giveToClient(session->client, session->events[role], 0, DUPLICATE_SAME_ACCESS);
    // GetCurrentProcess returns a pseudo-handle that would mean the client itself over there;
    // duplication makes it a real handle to the peer. SYNCHRONIZE allows waiting for the peer's
    // end and nothing more.
    reply.handles[ServerEndedHandle] = giveToClient(session->client, GetCurrentProcess(), SYNCHRONIZE, 0);
    if (script.reply == Reply::ZeroHandle) reply.handles[MessageAcknowledgedEventHandle] = 0;
    DWORD written = 0;
    WriteFile(pipe, &reply, sizeof(reply), &written, nullptr);

    RegistrationMessage acknowledgement = {};
    if (ReadFile(pipe, &acknowledgement, sizeof(acknowledgement), &read, nullptr) && read == sizeof(acknowledgement)) {
        record(numbered(L"ack", session->number), &acknowledgement, sizeof(acknowledgement));
        // A thread of its own frees the listener for the next client.
        HANDLE thread = CreateThread(nullptr, 0, &serveSession, session, 0, nullptr);
        if (thread) CloseHandle(thread);
        return;  // the session lives until the process ends
    }
    drainUntilClosed(pipe);
}

HANDLE createMasterInstance(const std::wstring& name) {
    HANDLE pipe =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                         PIPE_UNLIMITED_INSTANCES, 8192, 8192, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "zefr_test_peer: cannot create %ls (%lu)\n", name.c_str(), GetLastError());
        // Ending the process here also ends the parent's wait for readiness.
        ExitProcess(3);
    }
    return pipe;
}

DWORD WINAPI listen(void* parameter) {
    const std::wstring& name = *static_cast<const std::wstring*>(parameter);
    HANDLE next = createMasterInstance(name);
    // Counted only after the instance exists, so the event means that clients can connect to every
    // master pipe.
    if (InterlockedIncrement(&listening) == static_cast<LONG>(script.pipes.size()) && readyEvent) SetEvent(readyEvent);
    // The next instance listens before a client is served, so that a client
    // that comes right after another always finds one. A server that never
    // answers keeps its only instance: the next client finds the pipe busy.
    bool oneInstance = script.reply == Reply::Never;
    // At the top of each round next holds an open instance that no earlier round has served.
    for (;;) {
        HANDLE pipe = next;
        next = nullptr;
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            if (!oneInstance) next = createMasterInstance(name);
            registerClient(pipe);
        }
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        // Needed after a failed connection and for Reply::Never, where no successor was created
        // above.
        if (!next) next = createMasterInstance(name);
    }
}

// The value named by text in a table of names and values.
template <class Value, size_t Count>
bool lookUp(const std::pair<const wchar_t*, Value> (&table)[Count], const std::wstring& text, Value& value) {
    // When no name matches, value keeps what it had, so the default survives.
    for (const auto& entry : table) {
        if (text == entry.first) {
            value = entry.second;
            return true;
        }
    }
    return false;
}

// Options come in pairs with their values, so a trailing option without one fails. Repeated --pipe
// and --server-message add up; other options keep the last value.
bool parse(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        std::wstring option = argv[i];
        if (i + 1 >= argc) return false;
        std::wstring value = argv[++i];
        if (option == L"--pipe") {
            script.pipes.push_back(value);
        } else if (option == L"--ready") {
            script.readyEvent = value;
        } else if (option == L"--record") {
            script.recordDirectory = value;
        } else if (option == L"--level") {
            // Base 0 accepts decimal and 0x-prefixed numbers, here and in the other numeric
            // options.
            script.level = static_cast<int32_t>(std::wcstol(value.c_str(), nullptr, 0));
        } else if (option == L"--lifetime") {
            script.lifetime = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 0));
        } else if (option == L"--dump-writer") {
            script.realDumps = value != L"stub";
        } else if (option == L"--serve-after-type") {
            script.serveAfterType = static_cast<uint32_t>(std::wcstoul(value.c_str(), nullptr, 0));
        } else if (option == L"--messages") {
            script.acknowledge = value != L"never";
        } else if (option == L"--reply") {
            const std::pair<const wchar_t*, Reply> replies[] = {
                {L"ok", Reply::Ok},     {L"zero-handle", Reply::ZeroHandle}, {L"wrong-tag", Reply::WrongTag},
                {L"pid0", Reply::Pid0}, {L"foreign-pid", Reply::ForeignPid}, {L"never", Reply::Never}};
            if (!lookUp(replies, value, script.reply)) return false;
        } else if (option == L"--dump") {
            const std::pair<const wchar_t*, DumpAnswer> answers[] = {{L"done", DumpAnswer::Done},
                                                                     {L"done-other", DumpAnswer::DoneOther},
                                                                     {L"done-silent", DumpAnswer::DoneSilent},
                                                                     {L"fail", DumpAnswer::Fail},
                                                                     {L"die", DumpAnswer::Die},
                                                                     {L"ignore", DumpAnswer::Ignore}};
            if (!lookUp(answers, value, script.dump)) return false;
        } else if (option == L"--server-message") {
            // end stops behind the type: "4:0x800" gives type 4 and size 2048, and without a colon
            // the size is 0.
            wchar_t* end = nullptr;
            uint32_t type = static_cast<uint32_t>(std::wcstoul(value.c_str(), &end, 0));
            uint32_t size = (end && *end == L':') ? static_cast<uint32_t>(std::wcstoul(end + 1, nullptr, 0)) : 0;
            script.serverMessages.emplace_back(type, size);
        } else {
            return false;
        }
    }
    return !script.pipes.empty();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (!parse(argc, argv)) {
        std::fprintf(stderr, "zefr_test_peer: bad command line\n");
        return 2;
    }
    // Opened before the listeners start, because they signal it; the event must already exist, as
    // it is not created here.
    if (!script.readyEvent.empty()) readyEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, script.readyEvent.c_str());
    for (const std::wstring& pipe : script.pipes) {
        // Each listener keeps a pointer into script.pipes, so the vector must not change from here
        // on.
        HANDLE thread = CreateThread(nullptr, 0, &listen, const_cast<std::wstring*>(&pipe), 0, nullptr);
        if (!thread) return 3;
        CloseHandle(thread);
    }
    Sleep(script.lifetime);  // the tests end the peer long before this
    ExitProcess(0);
}
