#include "server/ControlClient.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "client/ServerIdentity.h"
#include "common/PipeProtocol.h"
#include "server/ControlChannel.h"
#include "server/PipeSecurity.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;

namespace {

// How long a caller waits in all for a free instance.
constexpr DWORD ConnectMilliseconds = 2000;
constexpr DWORD WriteMilliseconds = 5000;
constexpr DWORD AnswerMilliseconds = 15000;
// A dump's answer comes when the writer is done, or when the server gives up
// on it: a little after the server's own bound.
constexpr DWORD DumpAnswerMilliseconds = ControlChannel::CommandMilliseconds + 10000;

enum class Opened { Yes, Missing, Busy, Refused };

// Opens the pipe; when every instance is taken, waits for one to come free
// until the deadline, which all the names share.
Opened openPipe(const std::wstring& name, ULONGLONG busyDeadline, UniqueHandle& pipe) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Read control: the pipe's owner is read before anything is written.
        pipe.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe) break;
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) return Opened::Refused;
        if (error != ERROR_PIPE_BUSY) return Opened::Missing;
        const ULONGLONG now = GetTickCount64();
        if (attempt == 1 || now >= busyDeadline) return Opened::Busy;
        if (!WaitNamedPipeW(name.c_str(), static_cast<DWORD>(busyDeadline - now)))
            return GetLastError() == ERROR_FILE_NOT_FOUND ? Opened::Missing : Opened::Busy;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return Opened::Missing;
    return Opened::Yes;
}

// One overlapped read or write that ends within the bound (else it is
// cancelled). Returns 0, ERROR_MORE_DATA for a part of a longer message, or
// the error.
DWORD transfer(HANDLE pipe, bool writing, void* buffer, DWORD size, DWORD bound, DWORD& done) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return GetLastError();
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.get();
    done = 0;
    BOOL finished = writing ? WriteFile(pipe, buffer, size, nullptr, &overlapped)
                            : ReadFile(pipe, buffer, size, nullptr, &overlapped);
    DWORD error = finished ? 0 : GetLastError();
    // ERROR_MORE_DATA is let through because data has arrived; the result below then supplies the
    // byte count.
    if (error != 0 && error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return error;
    if (WaitForSingleObject(event.get(), bound) != WAIT_OBJECT_0) {
        // The OVERLAPPED and its event are locals, so the method must not return until the
        // cancelled operation has finished with them.
        CancelIoEx(pipe, &overlapped);
        // The cancelled operation still writes the OVERLAPPED once.
        GetOverlappedResult(pipe, &overlapped, &done, TRUE);
        return ERROR_TIMEOUT;
    }
    // For a part of a longer message this fails with ERROR_MORE_DATA but still sets done, which
    // the caller uses to append the part.
    if (!GetOverlappedResult(pipe, &overlapped, &done, FALSE)) return GetLastError();
    return 0;
}

bool serverIsTrusted(HANDLE pipe) {
    ULONG serverProcessId = 0;
    // A server whose process cannot be found or opened fails the check.
    if (!GetNamedPipeServerProcessId(pipe, &serverProcessId) || serverProcessId == 0) return false;
    UniqueHandle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverProcessId));
    return server && (isSameUser(server.get()) || runsAsAdministrator(server.get()));
}

}  // namespace

int runControlCommand(const std::string& command, const ServerOptions& options) {
    std::vector<std::wstring> names;
    if (options.listenSession) {
        wchar_t session[MasterPipeNameCapacity];
        formatOwnSessionMasterPipeName(session);
        names.push_back(controlPipeName(session));
    }
    if (options.listenGlobal) names.push_back(controlPipeName(GlobalMasterPipeName));
    UniqueHandle pipe;
    bool refused = false, busy = false;
    const ULONGLONG busyDeadline = GetTickCount64() + ConnectMilliseconds;
    for (const std::wstring& name : names) {
        Opened opened = openPipe(name, busyDeadline, pipe);
        if (opened == Opened::Yes) break;
        if (opened == Opened::Refused) refused = true;
        if (opened == Opened::Busy) busy = true;
        pipe.reset();
    }
    if (!pipe) {
        if (busy) {
            fprintf(stderr, "zefrCrashServer: the crash server is busy: all its control connections are taken by "
                            "other callers; try again\n");
            return ExitBusy;
        }
        fprintf(stderr, refused ? "zefrCrashServer: the running server refused this user\n"
                                : "zefrCrashServer: no crash server runs in this session or for the machine\n");
        return refused ? ExitRefused : ExitNoServer;
    }
    // Nothing is written before both checks.
    if (!pipeOwnerIsTrusted(pipe.get(), ServiceAccounts::LocalSystemOnly)) {
        fprintf(stderr, "zefrCrashServer: the control pipe's owner is neither this user nor an administrator\n");
        return ExitRefused;
    }
    if (!serverIsTrusted(pipe.get())) {
        fprintf(stderr, "zefrCrashServer: the control pipe belongs to a process of another user\n");
        return ExitRefused;
    }
    std::string request = command;
    DWORD done = 0;
    DWORD error = transfer(pipe.get(), true, &request[0], static_cast<DWORD>(request.size()), WriteMilliseconds, done);
    if (error != 0) {
        fprintf(stderr, "zefrCrashServer: the command could not be sent (error %lu)\n", error);
        return ExitNoServer;
    }
    const DWORD bound = command.rfind("dump", 0) == 0 ? DumpAnswerMilliseconds : AnswerMilliseconds;
    const ULONGLONG end = GetTickCount64() + bound;
    std::vector<char> answer;
    for (;;) {
        char buffer[65536];
        const ULONGLONG now = GetTickCount64();
        error = now >= end ? ERROR_TIMEOUT
                           : transfer(pipe.get(), false, buffer, sizeof(buffer), static_cast<DWORD>(end - now), done);
        if (error != 0 && error != ERROR_MORE_DATA) break;
        answer.insert(answer.end(), buffer, buffer + done);
        if (error == 0) break;
        if (answer.size() > (16u << 20)) {
            error = ERROR_INVALID_DATA;
            break;
        }
    }
    uint32_t exitCode = 0;
    if (error != 0 || answer.size() < sizeof(exitCode)) {
        fprintf(stderr, "zefrCrashServer: no answer from the server (error %lu)\n", error);
        return ExitNoServer;
    }
    memcpy(&exitCode, answer.data(), sizeof(exitCode));
    fwrite(answer.data() + sizeof(exitCode), 1, answer.size() - sizeof(exitCode), stdout);
    fflush(stdout);
    return static_cast<int>(exitCode);
}

}  // namespace ZEFR::server
