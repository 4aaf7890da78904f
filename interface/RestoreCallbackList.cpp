/*
 * Keeps the restore callbacks in one growing array, in the order they were registered. Changes are
 * made under the handler stack lock on top of the interface lock, while runAll() walks the array
 * without taking either and relies on the host callback mark to turn away changes from the
 * callbacks it calls.
 */
#include "interface/RestoreCallbackList.h"

#include <cstdlib>
#include <new>

#include "handler/HandlerStack.h"
#include "interface/HostCallbackScope.h"
#include "interface/InterfaceState.h"
#include "velmor/lumo/osdep/CallDroppingForeignExceptions.h"

namespace ZEFR {

namespace {

struct Entry {
    ZEFR_RestoreCallback callback;
    void* context;
};

// Plain storage without a destructor: crash paths may read it while the
// process runs its exit code.
Entry* entries = nullptr;
uint32_t entryCount = 0;
uint32_t entryCapacity = 0;

}  // namespace

// Compares the function alone, so one function with two contexts counts as the same entry.
bool RestoreCallbackList::contains(ZEFR_RestoreCallback callback) noexcept {
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (entries[i].callback == callback) return true;
    }
    return false;
}

void RestoreCallbackList::append(ZEFR_RestoreCallback callback, void* context) {
    ProcessLock::Guard guard(HandlerStack::lock());
    if (entryCount == entryCapacity) {
        // Capacity grows 0, 1, 3, 7, 15; this bound keeps the doubling within 32 bits.
        if (entryCapacity > UINT32_MAX / 2 - 1) throw std::bad_alloc();
        uint32_t capacity = entryCapacity * 2 + 1;
        void* grown = std::realloc(entries, sizeof(Entry) * capacity);
        // A failed realloc leaves the old block valid, and nothing has been changed yet, so the
        // list stays as it was.
        if (!grown) throw std::bad_alloc();
        entries = static_cast<Entry*>(grown);
        entryCapacity = capacity;
    }
    entries[entryCount++] = Entry{callback, context};
}

bool RestoreCallbackList::remove(ZEFR_RestoreCallback callback) noexcept {
    ProcessLock::Guard guard(HandlerStack::lock());
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (entries[i].callback == callback) {
            // Closes the gap by shifting the later entries down, which preserves the calling
            // order; the capacity is kept for later appends.
            for (uint32_t j = i + 1; j < entryCount; ++j) entries[j - 1] = entries[j];
            --entryCount;
            return true;
        }
    }
    return false;
}

uint32_t RestoreCallbackList::size() noexcept { return entryCount; }

void RestoreCallbackList::runAll() noexcept {
    // The scope puts the previous mark back at the end, so a run nested in another callback does
    // not clear the outer one.
    HostCallbackScope scope(InterfaceState::activeHandler());
    for (uint32_t i = 0; i < entryCount; ++i) {
        // A restore callback that throws must not keep the others or the
        // dump from running.
        const Entry entry = entries[i];
        velmor::lumo::osdep::CallDroppingForeignExceptions(entry.callback, entry.context);
    }
}

}  // namespace ZEFR
