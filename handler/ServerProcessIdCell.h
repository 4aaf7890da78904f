// The server process id that a host reads at any time, without a lock that
// a dump could hold: set by the host's own calls and, for a handler that
// outlives its server, by that handler's watching thread while it is the
// cell's owner.
#pragma once

#include <windows.h>

#include <cstdint>

#include "handler/ProcessLock.h"
#include "velmor/lumo/Compiler.h"

namespace ZEFR {

class ServerProcessIdCell {
public:
    uint32_t value() const noexcept { return static_cast<uint32_t>(InterlockedCompareExchange(&value_, 0, 0)); }

    // The owner publishes from now on; the value is its own now.
    void attach(const void* owner, uint32_t processId) noexcept LUMO_EXCLUDES(lock_);
    // Changes the value only while the owner is attached: a handler that
    // was let go never writes over its successor's value.
    void publish(const void* owner, uint32_t processId) noexcept LUMO_EXCLUDES(lock_);
    // No owner; the value as given.
    void set(uint32_t processId) noexcept LUMO_EXCLUDES(lock_);
    // Changes the value only while no owner is attached, whose value is live.
    void setUnlessOwned(uint32_t processId) noexcept LUMO_EXCLUDES(lock_);

private:
    // Taken only by the setters, for a few instructions; never on a crash
    // path. Never destroyed, as the cell may be set while the process ends.
    ProcessLock lock_;
    const void* owner_ LUMO_GUARDED_BY(lock_) = nullptr;
    mutable volatile LONG value_ = 0;
};

}  // namespace ZEFR
