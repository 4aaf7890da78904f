#pragma once
#include <cstdint>

namespace velmor::lumo {

// Guarded arithmetic on 32-bit counts: a result that does not fit throws
// OutOfRange and nothing else happens.
class SafeInteger {
public:
    static uint32_t add(uint32_t a, uint32_t b) {
        uint64_t sum = static_cast<uint64_t>(a) + b;
        if (sum > UINT32_MAX) {
            throwOutOfRange();
        }
        return static_cast<uint32_t>(sum);
    }

    static uint32_t multiply(uint32_t a, uint32_t b) {
        uint64_t product = static_cast<uint64_t>(a) * b;
        if (product > UINT32_MAX) {
            throwOutOfRange();
        }
        return static_cast<uint32_t>(product);
    }

    static uint32_t twice(uint32_t a) {
        if (a > 0x7FFFFFFFu) {
            throwOutOfRange();
        }
        return a * 2u;
    }

private:
    [[noreturn]] static void throwOutOfRange();
};

}  // namespace velmor::lumo
