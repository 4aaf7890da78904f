// The process's restore callbacks, run before a crash dump is written. Not
// tied to any handler.
#pragma once

#include <cstdint>

#include "interface/InterfaceState.h"
#include "velmor/lumo/Compiler.h"
#include "zefrInterface.h"

namespace ZEFR {

class RestoreCallbackList {
public:
    // Changes need the interface lock; they also take the handler stack lock,
    // so a crash on another thread never reads the list while it moves.
    static bool contains(ZEFR_RestoreCallback callback) noexcept LUMO_REQUIRES(InterfaceState::lock());
    // Throws std::bad_alloc.
    static void append(ZEFR_RestoreCallback callback, void* context) LUMO_REQUIRES(InterfaceState::lock());
    static bool remove(ZEFR_RestoreCallback callback) noexcept LUMO_REQUIRES(InterfaceState::lock());
    static uint32_t size() noexcept;

    // Calls every callback in list order, with the thread marked as inside
    // a host callback, so the list cannot change during the run; an
    // exception that one throws (of this runtime or of another compiler's)
    // is dropped and the next runs.
    static void runAll() noexcept;
};

}  // namespace ZEFR
