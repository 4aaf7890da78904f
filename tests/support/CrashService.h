// The crash server's Windows service as a test drives it under the service
// manager: its state, sc.exe, and its removal whatever the test did.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace zefr_test {

// The service's state (SERVICE_RUNNING, ...), or 0 when it is not installed.
DWORD crashServiceState();
// Waits until the service is in the state; false when the bound (cut to the
// test's time) passed first.
bool waitForCrashServiceState(DWORD state, DWORD bound);
// The system's sc.exe with the arguments.
ChildResult runServiceControl(const std::vector<std::wstring>& arguments);

// Removes the service when it goes, whatever the test did: an automatic
// service left in the prefix would start with it and own the pipes of every
// later test.
struct CrashServiceRemoval {
    CrashServiceRemoval() = default;
    CrashServiceRemoval(const CrashServiceRemoval&) = delete;
    CrashServiceRemoval& operator=(const CrashServiceRemoval&) = delete;
    ~CrashServiceRemoval();
};

}  // namespace zefr_test
