/*
 * Setters compare and change the owner and the value under one lock, so the owner cannot change
 * between the check and the write. The value is still written interlocked, because value() reads
 * it without the lock.
 */
#include "handler/ServerProcessIdCell.h"

namespace ZEFR {

void ServerProcessIdCell::attach(const void* owner, uint32_t processId) noexcept {
    ProcessLock::Guard guard(lock_);
    owner_ = owner;
    InterlockedExchange(&value_, static_cast<LONG>(processId));
}

void ServerProcessIdCell::publish(const void* owner, uint32_t processId) noexcept {
    ProcessLock::Guard guard(lock_);
    // Null is refused, as it would match a cell that has no owner.
    if (owner_ == owner && owner) InterlockedExchange(&value_, static_cast<LONG>(processId));
}

void ServerProcessIdCell::set(uint32_t processId) noexcept {
    ProcessLock::Guard guard(lock_);
    owner_ = nullptr;
    InterlockedExchange(&value_, static_cast<LONG>(processId));
}

void ServerProcessIdCell::setUnlessOwned(uint32_t processId) noexcept {
    ProcessLock::Guard guard(lock_);
    if (!owner_) InterlockedExchange(&value_, static_cast<LONG>(processId));
}

}  // namespace ZEFR
