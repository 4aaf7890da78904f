#pragma once
// One entry of the dump directory while it is pruned.

#include "velmor/lumo/AbsTime.h"
#include "velmor/lumo/String.h"

#include <cstdint>

namespace ZEFR {

struct DumpEntry {
    // The dump directory, a backslash and the entry's name.
    velmor::lumo::String path;
    // AbsTime::Smallest when the entry's attributes cannot be read, which
    // makes it the oldest.
    velmor::lumo::AbsTime lastWritten;
    // As read together with the time; INVALID_FILE_ATTRIBUTES (all bits set)
    // when they cannot be read.
    uint32_t attributes;
};

} // namespace ZEFR
