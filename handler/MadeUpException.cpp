/*
 * Looks the capture function up while the module's statics are initialised; a caller that runs
 * earlier, from another static's constructor, gets null from the accessor.
 */
#include "handler/MadeUpException.h"

namespace ZEFR {

namespace {

CaptureContextFunction lookUpCaptureContext() noexcept {
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    if (!kernel) return nullptr;
    return reinterpret_cast<CaptureContextFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "RtlCaptureContext")));
}

const CaptureContextFunction captureContext = lookUpCaptureContext();

}  // namespace

CaptureContextFunction captureContextFunction() noexcept { return captureContext; }

}  // namespace ZEFR
