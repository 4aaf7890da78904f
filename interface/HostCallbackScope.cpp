#include "interface/HostCallbackScope.h"

namespace ZEFR {

namespace {

// Allocated when the module loads and never freed; reading and setting a
// slot allocates nothing, so the crash paths may use it.
const DWORD slot = TlsAlloc();

bool haveSlot() noexcept { return slot != TLS_OUT_OF_INDEXES; }

void* read() noexcept {
    const DWORD error = GetLastError();
    void* value = TlsGetValue(slot);
    SetLastError(error);
    return value;
}

void write(void* value) noexcept {
    const DWORD error = GetLastError();
    TlsSetValue(slot, value);
    SetLastError(error);
}

}  // namespace

HostCallbackScope::HostCallbackScope(const ExceptionHandlerWrapper* handler) noexcept
    : previous_(haveSlot() ? read() : nullptr) {
    if (haveSlot()) write(const_cast<ExceptionHandlerWrapper*>(handler));
}

HostCallbackScope::~HostCallbackScope() {
    if (haveSlot()) write(previous_);
}

const ExceptionHandlerWrapper* HostCallbackScope::current() noexcept {
    return haveSlot() ? static_cast<const ExceptionHandlerWrapper*>(read()) : nullptr;
}

}  // namespace ZEFR
