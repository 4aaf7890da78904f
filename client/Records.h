// The records and the message callback that the crash-server client and the
// handler both use. The layouts themselves are the public ones of
// zefrInterface.h, checked there at compile time.
#pragma once

#include <cstdint>

#include "zefrInterface.h"

namespace ZEFR {

using AssertionInformation = ZEFR_ASSERTION_INFORMATION;
using DumpRequestInformation = ZEFR_DUMP_REQUEST_INFORMATION;
using ApplicationInformation = ZEFR_APPLICATION_INFORMATION;
using ApplicationInformationShort = ZEFR_APPLICATION_INFORMATION_SHORT;

// Kinds of a dump request record that the library tells apart: its own
// record without an exception, requests that run the restore callbacks
// first, and the two that are written like a crash dump.
constexpr uint32_t DumpKindOnDemand = 0;
constexpr uint32_t DumpKindWithRestore = 2;
constexpr uint32_t DumpKindCrash = 3;
constexpr uint32_t DumpKindAssertion = 4;

// A message from the crash server: its kind and the address of its payload.
using ServerMessageCallback = bool (*)(uint32_t kind, const void* payload);

}  // namespace ZEFR
