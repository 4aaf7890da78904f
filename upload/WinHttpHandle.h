#pragma once
// Owner of a WinHTTP handle (session, connection or request), in the manner of
// the other resource owners: acquired by the caller, closed here only.
#include <windows.h>
#include <winhttp.h>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

struct WinHttpHandleTraits {
    using pointer = HINTERNET;
    static pointer empty() noexcept { return nullptr; }
    static bool isValid(pointer value) noexcept { return value != nullptr; }
    static void close(pointer value) noexcept { ::WinHttpCloseHandle(value); }
};

using UniqueWinHttpHandle = velmor::lumo::osdep::UniqueResource<WinHttpHandleTraits>;

}  // namespace ZEFR
