// Who may open the server's pipes: any signed-in user may read and write
// the master and message pipes but not add instances; the system,
// administrators and the server's own user have full control. The control
// pipes are for the server's own user, the system and administrators only.
// Also the tests of whether a process runs as the server's user or as an
// administrator.
//
// Threads: made on the main thread before the first pipe exists; read-only
// afterwards.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class PipeSecurity {
public:
    // The descriptor for this process's user; without one (the token could
    // not be read) the pipes get the system's default security.
    static PipeSecurity forThisUser();

    // Point into this object: valid while it lives.
    SECURITY_ATTRIBUTES attributes() const { return attributesOf(descriptor_); }
    SECURITY_ATTRIBUTES controlAttributes() const { return attributesOf(controlDescriptor_); }

private:
    static SECURITY_ATTRIBUTES attributesOf(const std::vector<uint8_t>& descriptor);

    // Self-relative security descriptors, or empty.
    std::vector<uint8_t> descriptor_, controlDescriptor_;
};

// The user of a process's token, as a SID copied out of the token; empty when
// it cannot be read.
std::vector<uint8_t> tokenUser(HANDLE process);

// The same user as a SID text ("S-1-5-21-..."); empty when it cannot be read.
std::wstring tokenUserText(HANDLE process);

// Whether the process runs as the same user as this one.
bool isSameUser(HANDLE process);
// The pipe client's token (query rights), taken by impersonating the client
// for as long as it takes to open it; empty with error set when the client
// cannot be impersonated. The pipe must have been read from. Identification
// level is enough, and is what the library grants: the token is for access
// checks against what the server reaches for that client
// (placement::DirectoryRules), never to act as it.
velmor::lumo::osdep::UniqueHandle pipeClientToken(HANDLE pipe, DWORD& error);

// Whether the process's token holds the administrators' group enabled (an
// elevated administrator; a filtered token of a non-elevated one does not).
bool runsAsAdministrator(HANDLE process);

}  // namespace ZEFR::server
