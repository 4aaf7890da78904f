// Who may open the server's pipes: any signed-in user may read and write
// them but not add instances; the system, administrators and the server's
// own user have full control. Also the test of whether a process runs as
// the server's user.
//
// Threads: made on the main thread before the first pipe exists; read-only
// afterwards.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace ZEFR::server {

class PipeSecurity {
public:
    // The descriptor for this process's user; without one (the token could
    // not be read) the pipes get the system's default security.
    static PipeSecurity forThisUser();

    // Points into this object: valid while it lives.
    SECURITY_ATTRIBUTES attributes() const;

private:
    std::vector<uint8_t> descriptor_;  // self-relative security descriptor, or empty
};

// The user of a process's token, as a SID copied out of the token; empty when
// it cannot be read.
std::vector<uint8_t> tokenUser(HANDLE process);

// Whether the process runs as the same user as this one.
bool isSameUser(HANDLE process);

}  // namespace ZEFR::server
