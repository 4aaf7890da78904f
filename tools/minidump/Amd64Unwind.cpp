/*
 * Computes a caller's registers from a frame's registers, the image's unwind records and captured
 * memory. unwindFrame looks up the function entry for the instruction pointer: with no entry it
 * pops a return address, otherwise it tries unwindEpilog first and falls back to Unwinder, which
 * undoes the prolog record by record along the chain. Both of these work on a copy of the
 * registers that is stored back once the whole frame has succeeded, so a failure halfway leaves
 * the caller's set untouched. DumpMemory answers stack reads from sorted ranges and keeps a
 * second, joined list for capturedAround.
 */
#include "tools/minidump/Amd64Unwind.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "tools/minidump/LittleEndian.h"

namespace minidump {
namespace {

// Registers are indexed by their number in the instruction encoding, so the register fields of
// pops and unwind codes index gp directly.
constexpr size_t RspIndex = 4;

enum UnwindOperation : uint8_t {
    PushNonvolatile = 0,
    AllocateLarge = 1,
    AllocateSmall = 2,
    SetFramePointer = 3,
    SaveNonvolatile = 4,
    SaveNonvolatileFar = 5,
    Epilog = 6,  // version 2; version 1 had a 2-slot save here
    SpareOrSaveXmmFar = 7,
    SaveXmm128 = 8,
    SaveXmm128Far = 9,
    PushMachineFrame = 10,
};
// Tested after the version bits are shifted out: a first byte of 0x21 gives version 1 and flags 4,
// a chained record.
constexpr uint8_t ChainedInfoFlag = 0x4;

// One decoded slot. The bytes 04 42 mean prolog offset 4, operation 2 and info 4, a small
// allocation of 8 * 4 + 8 = 40 bytes. Operand slots are decoded the same way but hold plain data,
// so loops must step over them with slotsOf.
struct UnwindCode {
    uint8_t codeOffset;
    uint8_t operation;
    uint8_t operationInfo;
};

// Slots that one code takes in the array, or 0 for an operation that does not exist.
size_t slotsOf(const UnwindCode& code) {
    switch (code.operation) {
    case PushNonvolatile:
    case AllocateSmall:
    case SetFramePointer:
    case PushMachineFrame: return 1;
    // Info 0 has one operand slot, holding the size divided by 8; other values have two, holding
    // the size in bytes.
    case AllocateLarge: return code.operationInfo == 0 ? 2 : 3;
    case SaveNonvolatile:
    case Epilog:
    case SaveXmm128: return 2;
    case SaveNonvolatileFar:
    case SpareOrSaveXmmFar:
    case SaveXmm128Far: return 3;
    default: return 0;
    }
}

// Undoes prolog work in the registers it is given. Call applyInfo for the function's own record
// first and then for each parent, since each call starts from the stack pointer the last one left.
// A false result can leave the registers half changed, so they need to be a scratch copy.
class Unwinder {
public:
    Unwinder(const PeImage& image, const MemoryReader& memory, Amd64Context& registers)
        : image_(image), memory_(memory), registers_(registers) {}

    // Applies one unwind info record; sets chained when it names a parent entry.
    bool applyInfo(uint32_t infoRva, bool primary, uint32_t offsetInFunction, RuntimeFunction& chained,
                   bool& hasChained) {
        uint8_t header[4];
        if (!image_.read(infoRva, header, sizeof header)) return false;
        const uint8_t version = header[0] & 0x7, flags = header[0] >> 3;
        const uint8_t codeCount = header[2], frameRegister = header[3] & 0xF, frameOffset = header[3] >> 4;
        if (version != 1 && version != 2) return false;
        // codeCount comes from one byte, so at most 255 slots, 510 bytes, are read into this
        // buffer.
        uint8_t raw[2 * 256];
        if (codeCount != 0 && !image_.read(infoRva + 4, raw, 2 * size_t(codeCount))) return false;
        std::vector<UnwindCode> codes(codeCount);
        for (size_t i = 0; i < codeCount; ++i)
            codes[i] = {raw[2 * i], static_cast<uint8_t>(raw[2 * i + 1] & 0xF),
                        static_cast<uint8_t>(raw[2 * i + 1] >> 4)};
        // In the prolog only the codes of instructions already run apply; a
        // parent entry's prolog has run in full.
        auto applies = [&](const UnwindCode& code) { return !primary || code.codeOffset <= offsetInFunction; };
        // Saved registers are found from the frame base: the frame register
        // less its offset once the prolog has set it, else the stack pointer.
        uint64_t frameBase = registers_.gp[RspIndex];
        // This pass checks the whole array before a register changes. An unknown operation would
        // give a step of 0 and loop forever, and a code whose operands run past the end would make
        // slot read bytes that were not loaded.
        for (size_t i = 0; i < codes.size();) {
            size_t slots = slotsOf(codes[i]);
            if (slots == 0 || i + slots > codes.size()) return false;
            if (codes[i].operation == SetFramePointer && applies(codes[i])) {
                if (frameRegister == 0 || frameRegister == RspIndex) return false;
                // The offset is stored in units of 16 bytes: with the frame register at 0x1040 and
                // a frameOffset of 4, the base is 0x1040 - 64 = 0x1000.
                frameBase = registers_.gp[frameRegister] - 16 * uint64_t(frameOffset);
            }
            i += slots;
        }
        uint64_t rsp = frameBase;
        for (size_t i = 0; i < codes.size();) {
            const UnwindCode& code = codes[i];
            const size_t slots = slotsOf(code);
            auto slot = [&](size_t k) { return uint32_t(raw[2 * (i + k)]) | (uint32_t(raw[2 * (i + k) + 1]) << 8); };
            if (applies(code)) {
                switch (code.operation) {
                case PushNonvolatile:
                    // rsp is refused as a target because the local rsp tracks it and overwrites
                    // the register at the end.
                    if (code.operationInfo == RspIndex || !memory_.readU64(rsp, registers_.gp[code.operationInfo]))
                        return false;
                    rsp += 8;
                    break;
                case AllocateLarge:
                    // Info 0 with a slot of 0x0200 releases 8 * 512 = 4096 bytes; otherwise the
                    // slots 0x0000 and 0x0010 form 0x100000 bytes, unscaled.
                    rsp += code.operationInfo == 0 ? 8 * uint64_t(slot(1)) : slot(1) | (slot(2) << 16);
                    break;
                case AllocateSmall: rsp += 8 * uint64_t(code.operationInfo) + 8; break;
                case SaveNonvolatile:
                case SaveNonvolatileFar: {
                    // These registers were stored, not pushed, so they are read relative to
                    // frameBase and rsp stays where it is.
                    uint64_t offset =
                        code.operation == SaveNonvolatile ? 8 * uint64_t(slot(1)) : slot(1) | (slot(2) << 16);
                    if (code.operationInfo == RspIndex ||
                        !memory_.readU64(frameBase + offset, registers_.gp[code.operationInfo]))
                        return false;
                    break;
                }
                case PushMachineFrame: {
                    // The processor pushed ss, rsp, eflags, cs and rip, after an error code when the info says so.
                    uint64_t at = rsp + 8 * uint64_t(code.operationInfo ? 1 : 0);
                    // With rsp at 0x1000 and info 1, rip is read from 0x1008 and the interrupted
                    // rsp from 0x1020, past rip, cs and eflags.
                    if (code.operationInfo > 1 || !memory_.readU64(at, registers_.rip) ||
                        !memory_.readU64(at + 24, rsp))
                        return false;
                    machineFrame_ = true;
                    break;
                }
                default: break;  // the frame pointer is in the frame base; xmm registers and epilogs are not tracked
                }
            }
            i += slots;
        }
        registers_.gp[RspIndex] = rsp;
        hasChained = (flags & ChainedInfoFlag) != 0;
        if (hasChained) {
            uint8_t entry[12];
            // The slot array is padded to an even count: 3 codes take up 4 slots, so the parent
            // entry lies at infoRva + 4 + 8.
            uint32_t at = infoRva + 4 + 2 * ((uint32_t(codeCount) + 1) & ~1u);
            if (!image_.read(at, entry, sizeof entry)) return false;
            chained = {loadU32(entry), loadU32(entry + 4), loadU32(entry + 8)};
        }
        return true;
    }

    bool machineFrame() const { return machineFrame_; }

private:
    const PeImage& image_;
    const MemoryReader& memory_;
    Amd64Context& registers_;
    bool machineFrame_ = false;
};

// When the instruction pointer is in an epilog (stack release, pops, then a
// return or a jump out of the function), the prolog's codes no longer
// describe the stack: the remaining instructions are run instead.
bool unwindEpilog(const PeImage& image, const RuntimeFunction& function, uint32_t rva, const MemoryReader& memory,
                  Amd64Context& registers) {
    uint8_t code[64] = {};
    size_t size = std::min<size_t>(sizeof code, function.end - rva);
    if (!image.read(rva, code, size)) return false;
    Amd64Context next = registers;
    size_t at = 0;
    uint64_t& rsp = next.gp[RspIndex];
    // Reads past the window give 0, which matches no opcode tested here, so an instruction cut off
    // by the window is not taken for an epilog.
    auto byte = [&](size_t i) { return i < size ? code[i] : uint8_t(0); };
    if (byte(0) == 0x48 && byte(1) == 0x83 && byte(2) == 0xC4) {  // add rsp, imm8
        rsp += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(byte(3))));
        at = 4;
    } else if (byte(0) == 0x48 && byte(1) == 0x81 && byte(2) == 0xC4 && size >= 7) {  // add rsp, imm32
        rsp += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(loadU32(code + 3))));
        at = 7;
    } else if ((byte(0) & 0xFE) == 0x48 && byte(1) == 0x8D && (byte(2) & 0x38) == 0x20 && (byte(2) & 7) != 4 &&
               ((byte(2) >> 6) == 1 || (byte(2) >> 6) == 2)) {  // lea rsp, [reg + disp]
        // The low bit of the prefix extends the base register: 48 8D 65 10 has base 5, so rsp
        // becomes rbp + 16. The value 4 is excluded above because it announces a further address
        // byte.
        size_t base = (byte(2) & 7) + ((byte(0) & 1) ? 8 : 0);
        bool wide = (byte(2) >> 6) == 2;
        if (size < (wide ? 7u : 4u)) return false;
        int64_t displacement = wide ? static_cast<int32_t>(loadU32(code + 3)) : static_cast<int8_t>(byte(3));
        rsp = registers.gp[base] + static_cast<uint64_t>(displacement);
        at = wide ? 7 : 4;
    }
    for (;;) {
        size_t reg = 0;
        if (byte(at) >= 0x58 && byte(at) <= 0x5F) {
            reg = byte(at) - 0x58u;
            at += 1;
        } else if (byte(at) == 0x41 && byte(at + 1) >= 0x58 && byte(at + 1) <= 0x5F) {
            // The prefix selects the upper eight registers: 41 5C pops r12, as 8 + 0x5C - 0x58 =
            // 12.
            reg = 8 + byte(at + 1) - 0x58u;
            at += 2;
        } else {
            break;
        }
        if (reg == RspIndex || !memory.readU64(rsp, next.gp[reg])) return false;
        rsp += 8;
        if (at >= size) return false;
    }
    bool returns = byte(at) == 0xC3 || (byte(at) == 0xF3 && byte(at + 1) == 0xC3);
    if (!returns && byte(at) == 0xE9 && at + 5 <= size) {
        // The displacement counts from the end of the 5-byte jump. A target outside the function
        // is a tail call, with the return address on top of the stack just as at a return; one
        // inside is an ordinary branch, and the unwind codes must be used.
        int64_t target = int64_t(rva) + int64_t(at) + 5 + static_cast<int32_t>(loadU32(code + at + 1));
        returns = target < int64_t(function.begin) || target >= int64_t(function.end);
    }
    if (!returns || !memory.readU64(rsp, next.rip)) return false;
    rsp += 8;
    registers = next;
    return true;
}

}  // namespace

bool MemoryReader::readU64(uint64_t address, uint64_t& value) const {
    uint8_t bytes[8];
    if (!read(address, bytes, sizeof bytes)) return false;
    // Assigned after a complete read, so a failed one leaves the old value in place.
    value = loadU64(bytes);
    return true;
}

std::optional<AddressRange> MemoryReader::capturedAround(uint64_t) const { return std::nullopt; }

// The dump is held by reference and read copies from its content, so it must outlive this object.
DumpMemory::DumpMemory(const MinidumpFile& dump) : dump_(dump), ranges_(dump.memory) {
    // A thread's stack may be given by its thread entry alone.
    for (const ThreadEntry& thread : dump.threads)
        if (thread.stackSize != 0) ranges_.push_back({thread.stackStart, thread.stackSize, thread.stackRva});
    std::sort(ranges_.begin(), ranges_.end(),
              [](const MemoryRange& a, const MemoryRange& b) { return a.start < b.start; });
    // Needs the sort above. Ranges 0x1000-0x2000 and 0x2000-0x3000 become one run, while a range
    // at 0x4000 opens a new one.
    for (const MemoryRange& range : ranges_) {
        if (range.size == 0) continue;
        // A range whose end would wrap past the top of the address space is cut off there.
        const uint64_t end = range.start + range.size < range.start ? UINT64_MAX : range.start + range.size;
        if (!runs_.empty() && range.start <= runs_.back().end)
            runs_.back().end = std::max(runs_.back().end, end);
        else
            runs_.push_back({range.start, end});
    }
}

std::optional<AddressRange> DumpMemory::capturedAround(uint64_t address) const {
    auto next = std::upper_bound(runs_.begin(), runs_.end(), address,
                                 [](uint64_t value, const AddressRange& run) { return value < run.start; });
    // The runs do not overlap, so the last one starting at or below the address is the sole
    // candidate. Its end is exclusive.
    if (next == runs_.begin() || address >= (next - 1)->end) return std::nullopt;
    return *(next - 1);
}

bool DumpMemory::read(uint64_t address, void* out, size_t size) const {
    uint8_t* target = static_cast<uint8_t*>(out);
    // A read may cross from one range into the next: 8 bytes at 0x1FFC take 4 from a range ending
    // at 0x2000 and 4 from the one starting there. On failure, out may already be partly written.
    while (size > 0) {
        auto next = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                     [](uint64_t value, const MemoryRange& range) { return value < range.start; });
        if (next == ranges_.begin()) return false;
        const MemoryRange& range = *(next - 1);
        uint64_t into = address - range.start;
        if (into >= range.size) return false;
        size_t part = static_cast<size_t>(std::min<uint64_t>(size, range.size - into));
        // The parser has checked that every range's bytes lie in the file.
        std::memcpy(target, dump_.content.data() + range.rva + into, part);
        target += part, size -= part, address += part;
    }
    return true;
}

UnwindStep unwindFrame(const PeImage& image, uint64_t imageBase, const MemoryReader& memory, Amd64Context& registers) {
    // The first test keeps the subtraction from wrapping, the second makes the cast to 32 bits
    // exact.
    if (registers.rip < imageBase || registers.rip - imageBase > UINT32_MAX) return UnwindStep::Failed;
    const uint32_t rva = static_cast<uint32_t>(registers.rip - imageBase);
    const std::optional<RuntimeFunction> entry = image.functionAt(rva);
    if (!entry) {
        uint64_t returnAddress = 0;
        if (!memory.readU64(registers.gp[RspIndex], returnAddress)) return UnwindStep::Failed;
        registers.rip = returnAddress;
        registers.gp[RspIndex] += 8;
        return UnwindStep::Leaf;
    }
    if (unwindEpilog(image, *entry, rva, memory, registers)) return UnwindStep::Unwound;

    Amd64Context next = registers;
    Unwinder unwinder(image, memory, next);
    RuntimeFunction function = *entry;
    bool primary = true;
    // Indirections and parents both count towards the limit, so a chain that loops back on itself
    // ends in Failed after 32 rounds.
    for (size_t depth = 0;; ++depth) {
        if (depth >= MaximumUnwindChain) return UnwindStep::Failed;
        // An odd unwind-info address names another function entry instead.
        if (function.unwindInfo & 1) {
            uint8_t raw[12];
            if (!image.read(function.unwindInfo & ~1u, raw, sizeof raw)) return UnwindStep::Failed;
            function = {loadU32(raw), loadU32(raw + 4), loadU32(raw + 8)};
            continue;
        }
        RuntimeFunction chained;
        bool hasChained = false;
        if (!unwinder.applyInfo(function.unwindInfo, primary, rva - entry->begin, chained, hasChained))
            return UnwindStep::Failed;
        if (!hasChained) break;
        function = chained;
        primary = false;
    }
    // A machine frame has already supplied both rip and rsp; popping a return address as well
    // would spoil them.
    if (!unwinder.machineFrame()) {
        if (!memory.readU64(next.gp[RspIndex], next.rip)) return UnwindStep::Failed;
        next.gp[RspIndex] += 8;
    }
    registers = next;
    return UnwindStep::Unwound;
}

}  // namespace minidump
