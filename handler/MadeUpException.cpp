/*
 * Looks up the system's context capture function once, at load, and walks a captured context up
 * the stack until it leaves the image whose base the caller gives.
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

// Reads as null until this module's initialisers have run, the same answer as for a failed lookup.
const CaptureContextFunction captureContext = lookUpCaptureContext();

// Bounds the walk, so a damaged stack cannot keep it looping.
constexpr int MaximumUnwoundFrames = 32;

}  // namespace

CaptureContextFunction captureContextFunction() noexcept { return captureContext; }

uint64_t imageBaseOf(uint64_t address) noexcept {
    DWORD64 imageBase = 0;
    if (!RtlLookupFunctionEntry(address, &imageBase, nullptr)) return 0;
    return imageBase;
}

uint64_t libraryImageBase() noexcept { return imageBaseOf(reinterpret_cast<uint64_t>(&libraryImageBase)); }

void unwindOutOfImage(CONTEXT& context, uint64_t imageBase) noexcept {
    if (imageBase == 0) return;
    for (int frame = 0; frame < MaximumUnwoundFrames; ++frame) {
        DWORD64 frameImage = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &frameImage, nullptr);
        if (!function || frameImage != imageBase) return;
        void* handlerData = nullptr;
        DWORD64 establisherFrame = 0;
        // Replaces the context with the caller's, which the next lookup tests: from two nested
        // library frames, two unwinds reach the host and the third lookup returns.
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, frameImage, context.Rip, function, &context, &handlerData,
                         &establisherFrame, nullptr);
    }
}

}  // namespace ZEFR
