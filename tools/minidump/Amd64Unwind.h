// x64 stack unwinding from the unwind information of an image's exception
// directory: one frame at a time, from a frame's registers to its caller's.
// Memory comes from a reader (the dump's memory); code and unwind data from
// the image. Unwind data is outside input: every step is bounded, and bad
// data ends the unwind of that frame instead of reading past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/PeImage.h"

namespace minidump {

// Addresses from start up to, not including, end.
struct AddressRange {
    uint64_t start = 0, end = 0;
};

// Reads the memory of the process that a dump was taken of.
class MemoryReader {
public:
    virtual ~MemoryReader() = default;
    // False when some of the range was not captured.
    virtual bool read(uint64_t address, void* out, size_t size) const = 0;
    bool readU64(uint64_t address, uint64_t& value) const;
    // The captured memory around an address, as far as it goes on without
    // a gap; none when the address was not captured or the reader cannot tell.
    virtual std::optional<AddressRange> capturedAround(uint64_t address) const;
};

// The memory ranges of a dump and its threads' stacks, sorted for lookup.
class DumpMemory : public MemoryReader {
public:
    explicit DumpMemory(const MinidumpFile& dump);
    bool read(uint64_t address, void* out, size_t size) const override;
    std::optional<AddressRange> capturedAround(uint64_t address) const override;

private:
    const MinidumpFile& dump_;
    std::vector<MemoryRange> ranges_;  // sorted by start
    std::vector<AddressRange> runs_;   // the ranges joined where they touch, sorted
};

enum class UnwindStep {
    Unwound,  // by the function's unwind codes
    Leaf,     // no entry for the address: the return address is at the stack pointer
    Failed,   // bad unwind data, or memory the dump does not hold
};

// Entries of unwind info chained to each other are followed at most this deep.
constexpr size_t MaximumUnwindChain = 32;

// Turns the registers of a frame whose instruction pointer lies in the image
// loaded at imageBase into those of its caller. On Failed the registers are
// left as they were.
UnwindStep unwindFrame(const PeImage& image, uint64_t imageBase, const MemoryReader& memory, Amd64Context& registers);

}  // namespace minidump
