#pragma once
#include <limits>
#include <type_traits>

#include "velmor/lumo/exception/OutOfRange.h"
#include "velmor/lumo/exception/Throw.h"

namespace velmor::lumo {

// Converts between integer types, throwing OutOfRange when the value does not
// fit the target: NumericCast<uint32_t>(size), NumericCast<int32_t>(last - first).
template <class Target, class Source>
Target NumericCast(Source value) {
    static_assert(std::is_integral_v<Target> && std::is_integral_v<Source>, "NumericCast converts integers");
    using TargetLimits = std::numeric_limits<Target>;
    bool fits = true;
    if constexpr (std::is_signed_v<Source> == std::is_signed_v<Target>) {
        if constexpr (sizeof(Target) < sizeof(Source)) {
            if constexpr (std::is_signed_v<Source>) {
                fits = value >= TargetLimits::min() && value <= TargetLimits::max();
            } else {
                fits = value <= TargetLimits::max();
            }
        }
    } else if constexpr (std::is_signed_v<Source>) {
        // Signed to unsigned: no negatives, and the magnitude must fit.
        if constexpr (sizeof(Target) >= sizeof(Source)) {
            fits = value >= 0;
        } else {
            fits = value >= 0 && static_cast<std::make_unsigned_t<Source>>(value) <= TargetLimits::max();
        }
    } else if constexpr (sizeof(Target) <= sizeof(Source)) {
        // Unsigned to signed of no greater width.
        fits = value <= static_cast<std::make_unsigned_t<Target>>(TargetLimits::max());
    }
    if (!fits) {
        LUMO_THROW(exception::OutOfRange());
    }
    return static_cast<Target>(value);
}

}  // namespace velmor::lumo
