// What the test peer records for the tests, in its record directory:
//   request-N.bin       the registration request of registration N (3272 bytes)
//   ack-N.bin           its acknowledgement (3272 bytes)
//   message-N-K.bin     client message K of registration N, every byte received
//   dump-N-K.bin        a DumpRequestSeen for dump request K
//   served-N.bin        a uint32_t: how many server messages the client read
// Files appear whole (written under a temporary name, then renamed).
#pragma once

#include <cstdint>

#include "zefrInterface.h"

// What the peer read out of the client's memory when a dump was requested.
struct DumpRequestSeen {
    uint32_t threadId;
    uint32_t exceptionCode;  // of the exception record the pointers lead to; 0 without
    uint64_t exceptionPointers;
    ZEFR_ASSERTION_INFORMATION assertion;
};
