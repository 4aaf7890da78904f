// A client of the crash server that speaks the pipe protocol directly, for
// the server's tests: it registers, sends and reads messages and asks for
// dumps of its own process the way the library's client does, and lets a test
// send whatever bytes it likes. Every pipe operation and every wait on the
// server has a bound.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/PipeProtocol.h"
#include "tests/support/PipeIo.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace zefr_test {

std::wstring sessionMasterPipe();

struct Registration {
    std::wstring masterPipe = sessionMasterPipe();
    std::wstring dumpDirectory;
    std::wstring messagePipeName;  // empty: a fresh name in the services' directory
    uint32_t dumpType = 0;
    DWORD processId = GetCurrentProcessId();
    const wchar_t* applicationName = L"zefr_server_test";
};

enum class DumpOutcome { Done, Failed, ServerEnded, TimedOut, NotSent };
const char* describe(DumpOutcome outcome);

// Bounds of the steps that a server under load still takes in time.
constexpr DWORD RegistrationBound = 30000;
constexpr DWORD MessageWriteBound = 30000;
constexpr DWORD MessageReadBound = 10000;

class RawClient {
public:
    RawClient() = default;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // The whole registration: request, reply, acknowledgement, message pipe.
    // On failure, why is set.
    bool registerWith(const Registration& registration, std::string& why);

    int32_t serverLevel() const { return serverLevel_; }
    DWORD serverProcessId() const { return serverProcessId_; }
    HANDLE handle(ZEFR::RegistrationHandle role) const { return handles_[role].get(); }
    uint32_t wireSize() const {
        return serverLevel_ < ZEFR::LargeMessagesLevel ? ZEFR::SmallWireSize : ZEFR::LargeWireSize;
    }

    // Sends one message of the connection's size (or of wireSize bytes) and
    // waits up to the bound for the acknowledgement.
    bool sendMessage(uint32_t type, const void* payload, size_t payloadSize, DWORD bound = 30000,
                     uint32_t wireSize = 0);

    // Asks for a dump of this process, as the library's client does. The
    // form with fixed buffers allocates nothing (crash filters use it).
    DumpOutcome requestDump(EXCEPTION_POINTERS* exceptionPointers, const ZEFR_ASSERTION_INFORMATION* assertion,
                            wchar_t (&directory)[ZEFR::PipeTextCharacters], wchar_t (&dumpId)[ZEFR::PipeTextCharacters],
                            DWORD bound = 15000);
    DumpOutcome requestDump(EXCEPTION_POINTERS* exceptionPointers, const ZEFR_ASSERTION_INFORMATION* assertion,
                            std::wstring& directory, std::wstring& dumpId, DWORD bound = 15000);

    // Waits for a server message and reads it; false when none came in time.
    bool readServerMessage(std::vector<uint8_t>& message, DWORD bound = 30000);

    // The last pipe operation that did not succeed, for failure messages.
    const PipeResult& lastPipeFailure() const { return lastFailure_; }

    // The shared fields that the server reads out of this process.
    volatile uint32_t sharedThreadId = 0;
    volatile uint64_t sharedExceptionPointers = 0;
    ZEFR_ASSERTION_INFORMATION sharedAssertion = {};

private:
    bool succeeded(const PipeResult& result);

    int32_t serverLevel_ = 0;
    DWORD serverProcessId_ = 0;
    UniqueHandle handles_[ZEFR::RegistrationHandleCount];
    BoundedPipe messagePipe_;
    PipeResult lastFailure_;
};

// Opens a pipe the way the library's client does (message mode); a busy
// pipe is waited for at most 2 s.
BoundedPipe openPipe(const std::wstring& name, DWORD& error);

// Sends raw bytes as a registration transaction; reply holds what came back.
// Returns the Win32 error of the transaction (ERROR_TIMEOUT when no answer
// came within the bound), 0 on success.
DWORD transactRaw(const std::wstring& masterPipe, const void* request, size_t size, std::vector<uint8_t>& reply,
                  DWORD bound = RegistrationBound);

// A registration request as the library builds it, for tests to spoil.
ZEFR::RegistrationMessage makeRequest(const Registration& registration, const RawClient* fields);

std::wstring freshMessagePipeName();

}  // namespace zefr_test
