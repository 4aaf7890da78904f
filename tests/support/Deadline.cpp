/*
 * Keeps one tick for the whole process and cuts a caller's bound down to the time left before it.
 */
#include "tests/support/Deadline.h"

namespace zefr_test {

namespace {

// 0: no deadline. Written by the test main between tests, read by any thread.
volatile LONG64 deadlineTick = 0;

}  // namespace

void startTestDeadline(DWORD milliseconds) {
    InterlockedExchange64(&deadlineTick, static_cast<LONG64>(GetTickCount64() + milliseconds));
}

DWORD boundWithinTest(DWORD bound) {
    // Exchanging 0 for 0 changes nothing but reads all 64 bits atomically, also in a 32-bit build.
    LONG64 deadline = InterlockedCompareExchange64(&deadlineTick, 0, 0);
    if (deadline == 0) return bound;
    ULONGLONG now = GetTickCount64();
    if (now >= static_cast<ULONGLONG>(deadline)) return 0;
    ULONGLONG left = static_cast<ULONGLONG>(deadline) - now;
    // With 500 ms left, a bound of 2000 becomes 500 and one of 200 stays.
    return left < bound ? static_cast<DWORD>(left) : bound;
}

bool testTimeIsUp() {
    LONG64 deadline = InterlockedCompareExchange64(&deadlineTick, 0, 0);
    return deadline != 0 && GetTickCount64() >= static_cast<ULONGLONG>(deadline);
}

}  // namespace zefr_test
