// Where the walk does not guess: a function without an unwind entry that
// pushed registers before it faulted (___chkstk_ms), a context whose stack
// pointer lies on another thread's stack, and walks that share their work
// budget.
#include <gtest/gtest.h>

#include <optional>

#include "CrashDumps.h"
#include "ImageBuilder.h"
#include "tools/minidump/StackWalk.h"

using namespace unwindtest;
using minidump::Amd64Context;
using minidump::FrameOrigin;

namespace {

constexpr uint64_t StackStart = 0x200000;
constexpr size_t StackWords = 0x200;
// The probe: no entry in the exception directory; pushes rcx and rax, then
// touches the pages below and faults at +0x10.
constexpr uint32_t ProbeRva = 0x1400;
// A function with a large frame: push rbp; mov eax, 0x8020; call the probe;
// sub rsp, rax. Its return address from the probe is at +11.
constexpr uint32_t BigFrameRva = 0x1500;
constexpr uint32_t StartRva = 0x1300;  // calls the big frame; a leaf without an entry
constexpr uint64_t ProbeFault = ImageBase + ProbeRva + 0x10;
constexpr uint64_t ReturnIntoBigFrame = ImageBase + BigFrameRva + 11;
constexpr uint64_t ReturnIntoStart = ImageBase + StartRva + 8;
constexpr uint64_t FaultRsp = StackStart + 0x100;

ImageBuilder probeImage() {
    ImageBuilder image;
    image.code(StartRva, {0x90, 0x90, 0x90, 0xE8, 0, 0, 0, 0, 0x90});
    image.code(ProbeRva, {0x51, 0x50, 0x48, 0x3D, 0x00, 0x10, 0x00, 0x00, 0x48, 0x8D, 0x4C, 0x24,
                          0x18, 0x72, 0x18, 0x90, 0x48, 0x83, 0x09, 0x00, 0x58, 0x59, 0xC3});
    const int32_t toProbe = static_cast<int32_t>(ProbeRva) - static_cast<int32_t>(BigFrameRva + 11);
    image.code(BigFrameRva, {0x55, 0xB8, 0x20, 0x80, 0x00, 0x00, 0xE8, static_cast<uint8_t>(toProbe),
                             static_cast<uint8_t>(toProbe >> 8), static_cast<uint8_t>(toProbe >> 16),
                             static_cast<uint8_t>(toProbe >> 24), 0x48, 0x29, 0xC4, 0x90, 0xC3});
    // In the array, the later instruction first: sub rsp, rax (0x8020 bytes) at 14, push rbp at 1.
    image.function(BigFrameRva, BigFrameRva + 0x10,
                   image.unwindInfo(unwind({unwindCode(14, 1, 0), 0x8020 / 8, unwindCode(1, 0, Rbp)}, 14)));
    return image;
}

minidump::PeImage parsed(const ImageBuilder& builder) {
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(builder.build());
    if (!image) throw std::runtime_error("the hand-made image does not parse");
    return std::move(*image);
}

minidump::ModuleEntry probeModule() {
    minidump::ModuleEntry module{};
    module.base = ImageBase;
    module.size = ImageSize;
    module.name = L"C:\\app\\probe.exe";
    module.timeDateStamp = ImageTimeStamp;
    return module;
}

struct Expected {
    uint64_t instruction;
    FrameOrigin origin;
};

std::string describe(const std::vector<minidump::Frame>& frames) {
    std::string text;
    for (const minidump::Frame& frame : frames) {
        char line[96];
        std::snprintf(line, sizeof line, "  0x%llx %s\n", static_cast<unsigned long long>(frame.instruction),
                      frame.origin == FrameOrigin::Context   ? "context"
                      : frame.origin == FrameOrigin::Unwound ? "unwound"
                                                             : "scanned");
        text += line;
    }
    return text;
}

void expectFrames(const std::vector<minidump::Frame>& frames, const std::vector<Expected>& expected, const char* name) {
    ASSERT_EQ(frames.size(), expected.size()) << name << "\n" << describe(frames);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(frames[i].instruction, expected[i].instruction) << name << " frame " << i << "\n" << describe(frames);
        EXPECT_EQ(frames[i].origin, expected[i].origin) << name << " frame " << i << "\n" << describe(frames);
    }
}

}  // namespace

TEST(WalkRules, LeafWhoseWordAtTheStackPointerIsNoCodeIsScannedPast) {
    // At the fault in the probe, the stack pointer holds what the probe
    // pushed; the return address into the big frame lies above it.
    struct Case {
        const char* name;
        std::vector<uint64_t> words;  // from the fault's stack pointer up
        std::vector<Expected> frames;
    };
    const std::vector<Expected> scannedPast = {{ProbeFault, FrameOrigin::Context},
                                               {ReturnIntoBigFrame, FrameOrigin::Scanned},
                                               {ReturnIntoStart, FrameOrigin::Unwound}};
    const Case cases[] = {
        {"pushed a size, which lies in no module",
         {0x8020, FaultRsp + 24, ReturnIntoBigFrame, 0xBEBE, ReturnIntoStart, 0},
         scannedPast},
        {"pushed an address of the image's data",
         {ImageBase + DataRva + 0x10, FaultRsp + 24, ReturnIntoBigFrame, 0xBEBE, ReturnIntoStart, 0},
         scannedPast},
        {"a true leaf: its return address at the stack pointer",
         {ReturnIntoBigFrame, 0xBEBE, ReturnIntoStart, 0},
         {{ProbeFault, FrameOrigin::Context},
          {ReturnIntoBigFrame, FrameOrigin::Unwound},
          {ReturnIntoStart, FrameOrigin::Unwound}}},
    };
    const ImageBuilder builder = probeImage();
    for (const Case& c : cases) {
        minidump::MinidumpFile dump;
        dump.modules.push_back(probeModule());
        minidump::ThreadEntry thread{};
        thread.threadId = 7;
        thread.stackStart = StackStart;
        thread.stackSize = static_cast<uint32_t>(8 * StackWords);
        dump.threads.push_back(thread);
        StackMemory memory(StackStart, StackWords);
        for (size_t i = 0; i < c.words.size(); ++i) memory.set(FaultRsp + 8 * i, c.words[i]);
        minidump::ImageSearch search;
        search.useRecordedPaths = false;
        minidump::ModuleImages images(search);
        images.provide(dump.modules[0], parsed(builder));
        Amd64Context context;
        context.rip = ProbeFault;
        context.gp[Rsp] = FaultRsp;
        expectFrames(minidump::walkStack(dump, memory, images, &dump.threads[0], context), c.frames, c.name);
    }
}

TEST(WalkRules, ContextOnAnotherThreadsStackIsWalkedOnTheStackThatHoldsIt) {
    // Thread 1 crashed in the probe; thread 2, whose own stack lies below,
    // carries the exception's context as Wine's writer thread does.
    const std::vector<uint64_t> words = {0x8020, FaultRsp + 24, ReturnIntoBigFrame, 0xBEBE, ReturnIntoStart, 0};
    struct Case {
        const char* name;
        bool onCrashingStack;  // else in a range of the memory list
        uint64_t contextRsp;
        size_t frames;
        bool ownStack, captured;
    };
    const Case cases[] = {
        {"another thread's stack", true, FaultRsp, 3, false, true},
        {"a range of the memory list", false, FaultRsp, 3, false, true},
        {"memory the dump does not hold", true, 0x900000, 1, false, false},
    };
    const ImageBuilder builder = probeImage();
    for (const Case& c : cases) {
        CrashDumpSpec spec;
        spec.modules.push_back({ImageBase, ImageSize, ImageTimeStamp, "C:\\app\\probe.exe", std::nullopt});
        std::vector<uint64_t> stack(StackWords, 0);
        for (size_t i = 0; i < words.size(); ++i) stack[(FaultRsp - StackStart) / 8 + i] = words[i];
        if (c.onCrashingStack)
            spec.threads.push_back({1, StackStart, stack, ProbeFault, FaultRsp});
        else
            spec.memory.push_back({StackStart, stack});
        spec.threads.push_back({2, 0x100000, std::vector<uint64_t>(0x100, 0), ProbeFault, c.contextRsp});
        spec.exceptionThread = 1;
        spec.exceptionRip = ProbeFault;
        spec.exceptionRsp = FaultRsp;
        const std::vector<uint8_t> bytes = buildCrashDump(spec);
        const minidump::MinidumpFile dump = minidump::parseMinidump(bytes.data(), bytes.size());
        const minidump::ThreadEntry* carrier = dump.thread(2);
        ASSERT_TRUE(carrier && carrier->context) << c.name;
        minidump::ImageSearch search;
        search.useRecordedPaths = false;
        minidump::ModuleImages images(search);
        images.provide(dump.modules[0], parsed(builder));
        const minidump::DumpMemory memory(dump);

        const minidump::StackBounds bounds = minidump::stackHolding(memory, carrier, c.contextRsp);
        EXPECT_EQ(bounds.ownStack, c.ownStack) << c.name;
        EXPECT_EQ(bounds.captured, c.captured) << c.name;
        if (c.captured) {
            EXPECT_EQ(bounds.start, StackStart) << c.name;
            EXPECT_EQ(bounds.end, StackStart + 8 * StackWords) << c.name;
        }
        const std::vector<minidump::Frame> frames =
            minidump::walkStack(dump, memory, images, carrier, *carrier->context);
        EXPECT_EQ(frames.size(), c.frames) << c.name << "\n" << describe(frames);
        if (c.frames == 3) {
            EXPECT_EQ(frames[1].instruction, ReturnIntoBigFrame) << c.name;
            EXPECT_EQ(frames[2].instruction, ReturnIntoStart) << c.name;
        }
    }
}

TEST(WalkRules, WalksEndWhenTheBudgetTheyShareIsSpent) {
    // A stack of nothing but return addresses into a function without an
    // entry: every frame is a leaf's, until the frames or the budget end.
    const ImageBuilder builder = probeImage();
    minidump::MinidumpFile dump;
    dump.modules.push_back(probeModule());
    minidump::ThreadEntry thread{};
    thread.threadId = 7;
    thread.stackStart = StackStart;
    thread.stackSize = static_cast<uint32_t>(8 * StackWords);
    dump.threads.push_back(thread);
    StackMemory memory(StackStart, StackWords);
    for (uint64_t at = StackStart; at < memory.end(); at += 8) memory.set(at, ReturnIntoStart);
    minidump::ImageSearch search;
    search.useRecordedPaths = false;
    minidump::ModuleImages images(search);
    images.provide(dump.modules[0], parsed(builder));
    Amd64Context context;
    context.rip = ImageBase + 0x1800;  // in .text, in no function
    context.gp[Rsp] = StackStart;

    const size_t unlimited = minidump::walkStack(dump, memory, images, &dump.threads[0], context).size();
    EXPECT_EQ(unlimited, minidump::MaximumFrames);
    struct Case {
        uint64_t units;
        size_t walks;       // how many walks the budget gives frames to
        size_t lastFrames;  // frames of the last of them
    };
    // Every frame is a leaf's: no word is scanned.
    const uint64_t perFrame = minidump::WalkBudget::FrameCost;
    const Case cases[] = {
        {minidump::WalkBudget::FrameCost - 1, 0, 0},
        {minidump::WalkBudget::FrameCost + 10 * perFrame, 1, 11},
        {2 * minidump::WalkBudget::FrameCost + (2 * minidump::MaximumFrames - 2) * perFrame, 2,
         minidump::MaximumFrames},
    };
    for (const Case& c : cases) {
        minidump::WalkBudget budget(c.units);
        size_t walks = 0, lastFrames = 0;
        for (int walk = 0; walk < 4; ++walk) {
            const size_t frames =
                minidump::walkStack(dump, memory, images, &dump.threads[0], context, minidump::MaximumFrames, &budget)
                    .size();
            if (frames == 0) break;
            ++walks;
            lastFrames = frames;
        }
        EXPECT_TRUE(budget.spent()) << c.units;
        EXPECT_EQ(walks, c.walks) << c.units;
        EXPECT_EQ(lastFrames, c.lastFrames) << c.units;
    }
}
