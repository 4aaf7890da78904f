// One dump request as it travels from whoever asks for the dump to whoever
// writes it, across the hand-off to the handler thread too. Everything a dump
// needs to know about itself is here, so nothing is parked on the handler
// and nesting dumps cannot overwrite one another's.
#pragma once

#include <windows.h>

#include <cstdint>

#include "handler/HandlerTypes.h"

namespace ZEFR {

struct DumpRequest {
    DumpOrigin origin = DumpOrigin::Crash;
    uint32_t requestingThreadId = 0;
    EXCEPTION_POINTERS* exceptionPointers = nullptr;
    const AssertionInformation* assertion = nullptr;
    // For the filter and minidump callbacks; null means the handler's own.
    void* context = nullptr;
    const DumpRequestInformation* record = nullptr;
};

}  // namespace ZEFR
