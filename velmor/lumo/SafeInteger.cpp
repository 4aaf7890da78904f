/*
 * Holds the one throw that the guarded arithmetic in the header shares.
 */
#include "velmor/lumo/SafeInteger.h"

#include "velmor/lumo/exception/OutOfRange.h"
#include "velmor/lumo/exception/Throw.h"

namespace velmor::lumo {

void SafeInteger::throwOutOfRange() { LUMO_THROW(exception::OutOfRange()); }

}  // namespace velmor::lumo
