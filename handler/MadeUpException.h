// The exception pointers the library makes up when there is no exception:
// for an invalid parameter, a pure virtual call, or an on-demand dump.
#pragma once

#include <windows.h>

namespace ZEFR {

using CaptureContextFunction = void(WINAPI*)(CONTEXT*);

// kernel32's RtlCaptureContext, or null when it cannot be found; looked up
// once when the module loads, so a crash path only reads it. The caller
// captures with it directly, so the context is that of its own frame, which
// stays alive while the dump is written.
CaptureContextFunction captureContextFunction() noexcept;

}  // namespace ZEFR
