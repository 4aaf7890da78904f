// A target that fails on purpose, by the letter after "fault-" at the
// input's start, so that the replay driver's tests see it report each kind
// of fault: a read one byte past the input (R), abort() (A), an exception
// that leaves the target (T), a run that does not end (L). Any other input
// passes, and mutations of one that lacks the prefix never make it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7 || std::memcmp(data, "fault-", 6) != 0) return 0;
    switch (data[6]) {
    case 'R': {
        // The byte right after the input.
        volatile const uint8_t* past = data + size;
        return *past;
    }
    case 'A': std::abort();
    case 'T': throw std::runtime_error("thrown by the target");
    case 'L':
        for (volatile unsigned spin = 0;; spin = spin + 1) {}
    default: return 0;
    }
}
