#include "handler/MadeUpException.h"

namespace ZEFR {

CaptureContextFunction findCaptureContext() noexcept
{
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    if (!kernel)
        return nullptr;
    return reinterpret_cast<CaptureContextFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "RtlCaptureContext")));
}

}  // namespace ZEFR
