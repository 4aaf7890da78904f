// The checks a registration request must pass before the server opens the
// client's process or creates anything for it. Pure functions of the bytes
// read, so every refusal can be tested without a pipe.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/PipeProtocol.h"
#include "placement/DumpPlacement.h"

namespace ZEFR::server {

struct RequestCheck {
    bool accepted = false;
    std::string reason;          // why not, for the log
    std::wstring dumpDirectory;  // normalized
    std::wstring messagePipeName;
};

// Checks what arrived on a master pipe: its size, tag, the sender's process id
// against the pipe's client, the addresses, the dump type and the message
// pipe name, and the dump directory's form. Whether the directory is allowed
// for the client's user is checked once the process is open
// (checkDumpDirectory).
RequestCheck checkRegistrationRequest(const void* bytes, size_t size, DWORD pipeClientProcessId);

// Whether a message pipe name is one a client may have the server create:
// inside the services' pipe directory, a single plain name, and not a name of
// the master pipes.
bool isAcceptableMessagePipeName(const wchar_t* field, size_t capacity, std::wstring& name);

// The acknowledgement that ends a registration: its size and tag.
bool isRegistrationAcknowledgement(const void* bytes, size_t size);

// Dump type bits that MiniDumpWriteDump knows.
constexpr uint32_t KnownDumpTypeBits = 0x01ffffff;

}  // namespace ZEFR::server
