#pragma once
// One handler directory of the dump directory while it is pruned.

#include "velmor/lumo/AbsTime.h"
#include "velmor/lumo/String.h"

namespace ZEFR {

struct DumpEntry {
    // The dump directory, a backslash and the entry's name.
    velmor::lumo::String path;
    // AbsTime::Smallest when the entry's attributes cannot be read, which
    // makes it the oldest.
    velmor::lumo::AbsTime lastWritten;
};

}  // namespace ZEFR
