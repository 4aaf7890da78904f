// A target that fails on purpose, by the letter after "fault-" at the
// input's start, so that the replay driver's tests see it report each kind
// of fault: a read one byte past the input (R), abort() (A), an exception
// that leaves the target (T), a run that does not end (L), one allocation
// of 600 MiB (M), a process grown to 1 GiB for five seconds (G). Any other
// input passes, and mutations of one that lacks the prefix never make it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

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
    case 'M': {
        // Called by name, which no compiler may leave out.
        void* block = ::operator new(size_t(600) << 20);
        ::operator delete(block);
        return 0;
    }
    case 'G': {
        // Many small blocks, each below any allocation limit, all touched.
        std::vector<void*> blocks;
        for (int i = 0; i < 1024; ++i) {
            void* block = std::malloc(size_t(1) << 20);
            if (block == nullptr) break;
            std::memset(block, 1, size_t(1) << 20);
            blocks.push_back(block);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {}
        for (void* block : blocks) std::free(block);
        return 0;
    }
    default: return 0;
    }
}
