// The exception pointers the library makes up when there is no exception:
// for an invalid parameter, a pure virtual call, an abort, or an on-demand
// dump; and the unwinding that moves a context captured in the library to
// the code that the dump is about.
#pragma once

#include <windows.h>

#include <cstdint>

namespace ZEFR {

using CaptureContextFunction = void(WINAPI*)(CONTEXT*);

// kernel32's RtlCaptureContext, or null when it cannot be found; looked up
// once when the module loads, so a crash path only reads it. The caller
// captures with it directly, so the context is that of its own frame, which
// stays alive while the dump is written.
CaptureContextFunction captureContextFunction() noexcept;

// The base of the image that holds the address, 0 when no image with unwind
// information holds it.
uint64_t imageBaseOf(uint64_t address) noexcept;
// The base of this module's image.
uint64_t libraryImageBase() noexcept;

// Unwinds the context frame by frame while its instruction pointer lies in
// the image at imageBase (at most 32 frames); stops early at a frame without
// unwind information. The frames unwound through stay alive, so the context
// stays valid as long as the caller's frame. Allocates nothing: the lookups
// are the ones the system's exception dispatch makes for every exception.
void unwindOutOfImage(CONTEXT& context, uint64_t imageBase) noexcept;

}  // namespace ZEFR
