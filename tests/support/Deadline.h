// The deadline of the running test. Every wait of the support library ends
// by it, so that a test that meets a hung child or a silent pipe fails with
// its own message well before CTest's time-out ends the program.
#pragma once

#include <windows.h>

namespace zefr_test {

// Starts the running test's deadline, milliseconds from now; the test main
// calls it before each test. Without it waits keep their own bounds.
void startTestDeadline(DWORD milliseconds);

// The bound cut down to what is left of the running test's time (0 once it
// is up).
DWORD boundWithinTest(DWORD bound);

// Whether the running test's time is up.
bool testTimeIsUp();

}  // namespace zefr_test
