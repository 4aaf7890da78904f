// x64 unwinding and the stack walk over an image and a stack from the
// input: the image's unwind data, the stack's words and the registers are
// all outside input, and every walk ends within its frame bound.
//
// Input: RIP as an RVA of the image (4 bytes), RSP as an offset into the
// stack (2), the stack's size (2), the 16 integer registers (8 each), the
// stack's bytes, then the image file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "tools/minidump/Amd64Unwind.h"
#include "tools/minidump/ModuleImages.h"
#include "tools/minidump/PeImage.h"
#include "tools/minidump/StackWalk.h"

namespace {

constexpr uint64_t ImageBase = 0x140000000ull;
constexpr uint64_t StackStart = 0x7ff000000ull;
constexpr size_t MaximumFrames = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zefr_fuzz::FuzzInput input(data, size);
    const uint32_t ripRva = input.take<uint32_t>();
    const uint16_t rspOffset = input.take<uint16_t>();
    const uint16_t stackSize = input.take<uint16_t>();
    minidump::Amd64Context registers;
    for (uint64_t& value : registers.gp) value = input.take<uint64_t>();
    std::vector<uint8_t> stack = input.takeBytes(stackSize);
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(input.rest());
    if (!image || image->sizeOfImage() == 0) return 0;

    minidump::MinidumpFile dump;
    dump.content = std::move(stack);
    dump.fileSize = dump.content.size();
    dump.memory.push_back({StackStart, dump.content.size(), 0});
    minidump::ThreadEntry thread{};
    thread.threadId = 1;
    thread.stackStart = StackStart;
    thread.stackSize = static_cast<uint32_t>(dump.content.size());
    dump.threads.push_back(thread);
    minidump::ModuleEntry module{};
    module.base = ImageBase;
    module.size = image->sizeOfImage();
    module.name = L"fuzz.exe";
    module.timeDateStamp = image->timeDateStamp();
    dump.modules.push_back(module);

    minidump::ModuleImages images{minidump::ImageSearch{{}, false, {}}};
    images.provide(dump.modules[0], std::move(*image));
    const minidump::DumpMemory memory(dump);
    registers.rip = ImageBase + ripRva % dump.modules[0].size;
    registers.gp[4] = StackStart + rspOffset;

    // One step alone, then whole walks within the thread's stack and without one.
    minidump::Amd64Context step = registers;
    minidump::unwindFrame(*images.image(dump.modules[0]), ImageBase, memory, step);
    const minidump::ThreadEntry* const bounds[] = {&dump.threads[0], nullptr};
    for (const minidump::ThreadEntry* bound : bounds) {
        const std::vector<minidump::Frame> frames =
            minidump::walkStack(dump, memory, images, bound, registers, MaximumFrames);
        if (frames.empty() || frames.size() > MaximumFrames) std::abort();
        // Each frame's stack pointer lies above the one before it.
        for (size_t i = 1; i < frames.size(); ++i)
            if (frames[i].stackPointer <= frames[i - 1].stackPointer) std::abort();
    }
    return 0;
}
