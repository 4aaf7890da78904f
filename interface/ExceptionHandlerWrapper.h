// The one handler object the exports work on: the handler core with the
// host's options, level and callback slots.
#pragma once

#include <cstdint>

#include "handler/ExceptionHandlerEx.h"
#include "interface/InterfaceState.h"
#include "velmor/lumo/Compiler.h"
#include "zefrInterface.h"

class ExceptionHandlerWrapper : public ZEFR::ExceptionHandlerEx {
public:
    // dumpDirectory without a trailing backslash; applicationInformation in
    // full form or null, read only during construction. The entry points are
    // installed when the handler becomes active (InterfaceState::activate).
    // Draws the next serial number, which needs the interface lock.
    ExceptionHandlerWrapper(const velmor::lumo::String& dumpDirectory, uint32_t options,
                            const ZEFR::ApplicationInformation* applicationInformation, uint32_t level)
        LUMO_REQUIRES(ZEFR::InterfaceState::lock());
    ~ExceptionHandlerWrapper() override;

    // The slots are written under the interface lock and the handler stack
    // lock, and read by the crash paths under the handler stack lock.
    uint32_t options;
    ZEFR_HostFilter hostFilter = nullptr;
    ZEFR_HostCrashCallback hostCrashCallback = nullptr;
    ZEFR_HostCrashCallback2 hostCrashCallback2 = nullptr;
    ZEFR_HostMessageCallback hostMessageCallback = nullptr;
    ZEFR_AdditionalMiniDumpCallback additionalMiniDumpCallback = nullptr;
    uint32_t level;
    // What the callback token carries: unique to this handler for the life
    // of the process, even when a later handler reuses this address.
    uintptr_t serialNumber;
};
