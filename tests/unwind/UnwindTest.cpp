// The x64 unwinder and the stack walk on hand-made images and stacks: every
// kind of unwind code, frame registers, chained entries, prologs, epilogs,
// leaf functions, images that are missing, and unwind data that is bad.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "ImageBuilder.h"
#include "tools/minidump/StackWalk.h"

using namespace unwindtest;
using minidump::Amd64Context;
using minidump::FrameOrigin;
using minidump::UnwindStep;

namespace {

// Operation numbers as the x64 unwind format defines them, so they cannot be renumbered. The gaps
// at 6, 7 and 9 are operations these tests do not build.
enum Operation : uint8_t {
    Push = 0,
    AllocLarge = 1,
    AllocSmall = 2,
    SetFrame = 3,
    Save = 4,
    SaveFar = 5,
    SaveXmm = 8,
    MachineFrame = 10
};

constexpr uint64_t StackStart = 0x200000;
// Counted in eight-byte words: 0x200 words make a stack of 0x1000 bytes, which ends at 0x201000.
constexpr size_t StackWords = 0x200;

// Functions of the hand-made call chain: outer calls middle calls inner.
constexpr uint32_t InnerRva = 0x1000, MiddleRva = 0x1100, OuterRva = 0x1200, OuterBodyRva = 0x1208,
                   StartRva = 0x1300;  // the first function: a leaf without an entry
// The prolog of inner takes five bytes and its first write eleven, so offset 0x10 is the start of
// the second write. That is clear of both prolog and epilog, and all unwind codes apply.
constexpr uint64_t InnerFault = ImageBase + InnerRva + 0x10;
constexpr uint64_t ReturnIntoMiddle = ImageBase + MiddleRva + 0x50;
// Offset 0x10 lies beyond OuterBodyRva, so the lookup finds the chained entry and has to go on to
// its parent.
constexpr uint64_t ReturnIntoOuter = ImageBase + OuterRva + 0x10;
// The call opcode is at offset 3 and takes five bytes, which makes 8 the offset of the return
// address.
constexpr uint64_t ReturnIntoStart = ImageBase + StartRva + 0x8;
// The start function calls outer: a call instruction ends right at the return address.
const std::vector<uint8_t> StartCode = {0x90, 0x90, 0x90, 0xE8, 0, 0, 0, 0, 0x90};

// inner: push rbx; sub rsp, 0x20.
// middle: push rbp; sub rsp, 0x30; lea rbp, [rsp + 0x10]; then an alloca of 0x40.
// outer: sub rsp, 0x38 in the parent entry; its body, a chained entry, has saved rsi at [rsp + 0x30].
ImageBuilder chainImage() {
    // Builds an image in which each function needs a different way of unwinding. The code bytes,
    // unwind codes and stack words of chainStack describe the same frames, so a change to a frame
    // size here has to be made there too.
    ImageBuilder image;
    image.code(InnerRva, {0x53, 0x48, 0x83, 0xEC, 0x20, 0xC7, 0x04, 0x25, 0, 0, 0,    0,    0x2A, 0,    0,    0,   0xC7,
                          0x04, 0x25, 0,    0,    0,    0,    0x2A, 0,    0, 0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3});
    // Codes are listed last prolog step first, the order in which they are undone. A small
    // allocation stores its size as (bytes - 8) / 8, so 3 stands for 0x20. The first number is the
    // prolog offset at which the step is complete.
    image.function(InnerRva, InnerRva + 0x21,
                   image.unwindInfo(unwind({unwindCode(5, AllocSmall, 3), unwindCode(1, Push, Rbx)}, 5)));
    image.code(MiddleRva, {0x55, 0x48, 0x83, 0xEC, 0x30, 0x48, 0x8D, 0x6C, 0x24, 0x10});
    // The frame offset counts units of 16, so 1 matches the 0x10 in the lea. The 5 is the
    // allocation of 0x30. The alloca has no unwind code, which is why only rbp can lead back to
    // the fixed part of the frame.
    image.function(
        MiddleRva, MiddleRva + 0x60,
        image.unwindInfo(
            unwind({unwindCode(10, SetFrame, 0), unwindCode(5, AllocSmall, 5), unwindCode(1, Push, Rbp)}, 10, Rbp, 1)));
    // The value 6 gives 6 * 8 + 8 = 0x38 bytes. The parent's info is used twice: by its own entry
    // and as the target of the chain.
    const uint32_t parent = image.unwindInfo(unwind({unwindCode(4, AllocSmall, 6)}, 4));
    // The second slot is the save offset in words: 6 * 8 = 0x30. The body has no prolog, so its
    // code applies at every address in it.
    UnwindInfo body = unwind({unwindCode(0, Save, Rsi), 6});
    body.chained = true;
    // The parent is named by start, end and unwind info, the same three values as its own function
    // entry. The allocation is recorded only there, so skipping the chain would leave the stack
    // pointer 0x38 too low.
    body.parent = {OuterRva, OuterBodyRva, parent};
    image.function(OuterRva, OuterBodyRva, parent);
    image.function(OuterBodyRva, OuterRva + 0x40, image.unwindInfo(body));
    image.code(StartRva, StartCode);
    return image;
}

// Stack contents and registers at the fault, with the stack pointer each function has at that
// moment. The tests compare the unwound stack pointers with these.
struct ChainStack {
    StackMemory memory{StackStart, StackWords};
    Amd64Context context;
    uint64_t innerRsp, middleRsp, outerRsp, startRsp;
};

// The stack of the chain at the fault in inner, every frame's words in place.
ChainStack chainStack() {
    ChainStack s;
    s.innerRsp = StackStart + 0x100;
    s.memory.set(s.innerRsp + 0x20, 0xB0B0);                // rbx, pushed by inner
    s.memory.set(s.innerRsp + 0x28, ReturnIntoMiddle);      // inner's return address
    // With inner at 0x200100, middle's stack pointer is 0x200130 and its fixed part starts at
    // 0x200170, after the 0x40 bytes of the alloca. Outer then follows at 0x2001B0 and start at
    // 0x2001F0.
    const uint64_t middleFixed = s.innerRsp + 0x30 + 0x40;  // above the alloca
    s.middleRsp = s.innerRsp + 0x30;
    s.memory.set(middleFixed + 0x30, 0xBEBE);  // rbp, pushed by middle
    s.memory.set(middleFixed + 0x38, ReturnIntoOuter);
    s.outerRsp = middleFixed + 0x40;
    s.memory.set(s.outerRsp + 0x30, 0x5151);  // rsi, saved by outer's body
    s.memory.set(s.outerRsp + 0x38, ReturnIntoStart);
    s.startRsp = s.outerRsp + 0x40;
    // A return address of zero ends the walk after the start function.
    s.memory.set(s.startRsp, 0);  // the start function's caller: none
    s.context.rip = InnerFault;
    s.context.gp[Rsp] = s.innerRsp;
    // Where middle's lea left it: 0x10 above the fixed part, at 0x200180. Inner does not touch
    // rbp, so the value is still in the register at the fault.
    s.context.gp[Rbp] = middleFixed + 0x10;
    // These live values differ from the words saved on the stack, so a register that is not
    // restored shows up in the comparison.
    s.context.gp[Rbx] = 0x1111;
    s.context.gp[Rsi] = 0x2222;
    return s;
}

// A dump with one module and one thread, made without a file. Only the stack's range is described
// here; its words are in the StackMemory that is passed to the walk separately.
struct HandMadeDump {
    minidump::MinidumpFile dump;
    explicit HandMadeDump(const wchar_t* name = L"C:\\app\\chain.exe") {
        minidump::ModuleEntry module{};
        module.base = ImageBase;
        module.size = ImageSize;
        module.name = name;
        module.timeDateStamp = ImageTimeStamp;
        dump.modules.push_back(module);
        minidump::ThreadEntry thread{};
        thread.threadId = 7;
        thread.stackStart = StackStart;
        // In bytes, so that the thread's range is the same as that of the StackMemory objects.
        thread.stackSize = static_cast<uint32_t>(8 * StackWords);
        dump.threads.push_back(thread);
    }
};

// Throws instead of asserting because it returns the image. GoogleTest reports the exception as a
// failure of the running test.
minidump::PeImage parsed(const ImageBuilder& builder) {
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(builder.build());
    if (!image) throw std::runtime_error("the hand-made image does not parse");
    return std::move(*image);
}

// Walks a hand-made stack. A null builder stands for a module whose image cannot be found.
std::vector<minidump::Frame> walk(const ImageBuilder* builder, const StackMemory& memory, const Amd64Context& start,
                                  size_t maximumFrames = minidump::MaximumFrames) {
    HandMadeDump hand;
    minidump::ImageSearch search;
    // Keeps the search away from the made-up path of the module, so the result does not depend on
    // files of the machine that runs the test.
    search.useRecordedPaths = false;
    minidump::ModuleImages images(search);
    if (builder) images.provide(hand.dump.modules[0], parsed(*builder));
    return minidump::walkStack(hand.dump, memory, images, &hand.dump.threads[0], start, maximumFrames);
}

}  // namespace

TEST(Unwind, ChainOfFramesUnwindsToEveryCallerAndRestoresSavedRegisters) {
    const minidump::PeImage image = parsed(chainImage());
    ChainStack s = chainStack();
    Amd64Context registers = s.context;

    struct Step {
        const char* through;
        uint64_t rip, rsp;
        UnwindStep step;
    };
    // Expected state after each step, innermost function first. The leaf has no frame of its own:
    // its return address is at the stack pointer, which therefore rises by just 8.
    const Step steps[] = {
        {"inner: push and allocation", ReturnIntoMiddle, s.middleRsp, UnwindStep::Unwound},
        {"middle: frame register past an alloca", ReturnIntoOuter, s.outerRsp, UnwindStep::Unwound},
        {"outer: chained entry", ReturnIntoStart, s.startRsp, UnwindStep::Unwound},
        {"start: leaf without an entry", 0, s.startRsp + 8, UnwindStep::Leaf},
    };
    for (const Step& step : steps) {
        // The registers are updated in place and carried into the next round, so each step depends
        // on the one before it.
        EXPECT_EQ(minidump::unwindFrame(image, ImageBase, s.memory, registers), step.step) << step.through;
        EXPECT_EQ(registers.rip, step.rip) << step.through;
        EXPECT_EQ(registers.gp[Rsp], step.rsp) << step.through;
    }
    // Each value was restored by a different function: rbx by inner, rbp by middle and rsi by
    // outer's chained body.
    EXPECT_EQ(registers.gp[Rbx], 0xB0B0u);
    EXPECT_EQ(registers.gp[Rbp], 0xBEBEu);
    EXPECT_EQ(registers.gp[Rsi], 0x5151u);
}

TEST(Unwind, WalkGivesTheCallChainAsUnwoundFrames) {
    ChainStack s = chainStack();
    ImageBuilder image = chainImage();
    std::vector<minidump::Frame> frames = walk(&image, s.memory, s.context);
    const uint64_t expected[] = {InnerFault, ReturnIntoMiddle, ReturnIntoOuter, ReturnIntoStart};
    // The start function's zero return address must not become a fifth frame.
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].instruction, expected[i]) << "frame " << i;
        EXPECT_EQ(frames[i].origin, i == 0 ? FrameOrigin::Context : FrameOrigin::Unwound) << "frame " << i;
    }
    EXPECT_EQ(frames[3].stackPointer, s.startRsp);
}

TEST(Unwind, MissingImageFallsBackToScanningAndSaysSo) {
    ChainStack s = chainStack();
    std::vector<minidump::Frame> frames = walk(nullptr, s.memory, s.context);
    // Without the image, every word past the module's headers counts: the
    // same return addresses, found by scanning.
    const uint64_t expected[] = {InnerFault, ReturnIntoMiddle, ReturnIntoOuter, ReturnIntoStart};
    // Exactly four: the saved register values such as 0xB0B0 lie between the return addresses and
    // must not be taken for frames.
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(frames[i].instruction, expected[i]) << "frame " << i;
        EXPECT_EQ(frames[i].origin, FrameOrigin::Scanned) << "frame " << i;
    }
}

// Unwinds a single frame per case, each with its own code, unwind info and stack, and checks the
// resulting instruction and stack pointers.
TEST(Unwind, PrologEpilogMachineFrameAndLargeAllocations) {
    struct Case {
        const char* name;
        // Large allocations come in two forms. The first counts words, so 0x20 is 0x100 bytes, and
        // the return address brings the stack pointer to sp + 0x108. The second holds plain bytes,
        // low half first: 0x18 bytes plus 8 give sp + 0x20.
        UnwindInfo info;
        std::vector<uint8_t> code;  // at the function's start
        // Decides which codes count. At offset 1 only the push has run, so the allocation code of
        // offset 5 is passed over and the result is sp + 16. At offset 6 the rest of the epilog is
        // still to run: 0x20 + 8 + 8 = 0x30. At offset 11 only the return address is left, which
        // gives sp + 8.
        uint32_t ripOffset;         // of the instruction pointer in the function
        uint64_t rspBefore;
        // For the machine frame, the error code is at sp, the instruction pointer at sp + 8 and
        // the old stack pointer at sp + 32. The expected stack pointer is thus read from memory,
        // not computed from the frame's size.
        std::vector<std::pair<uint64_t, uint64_t>> words;  // stack contents
        uint64_t rip, rsp;                                 // expected
    };
    const uint64_t sp = StackStart + 0x80;
    const Case cases[] = {
        {"in the prolog: only the push has run",
         unwind({unwindCode(5, AllocSmall, 3), unwindCode(1, Push, Rbx)}, 5),
         {0x53, 0x48, 0x83, 0xEC, 0x20},
         1,
         sp,
         {{sp, 0xB0B0}, {sp + 8, ImageBase + 0x1800}},
         ImageBase + 0x1800,
         sp + 16},
        {"in the epilog: add rsp, pop, ret",
         unwind({unwindCode(5, AllocSmall, 3), unwindCode(1, Push, Rbx)}, 5),
         {0x53, 0x48, 0x83, 0xEC, 0x20, 0x90, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3},
         6,
         sp,
         {{sp + 0x20, 0xB0B0}, {sp + 0x28, ImageBase + 0x1800}},
         ImageBase + 0x1800,
         sp + 0x30},
        {"at the ret of the epilog",
         unwind({unwindCode(5, AllocSmall, 3), unwindCode(1, Push, Rbx)}, 5),
         {0x53, 0x48, 0x83, 0xEC, 0x20, 0x90, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3},
         11,
         sp,
         {{sp, ImageBase + 0x1800}},
         ImageBase + 0x1800,
         sp + 8},
        {"large allocation, 16-bit count of words",
         unwind({unwindCode(0, AllocLarge, 0), 0x20}),
         {0x90},
         0,
         sp,
         {{sp + 0x100, ImageBase + 0x1800}},
         ImageBase + 0x1800,
         sp + 0x108},
        {"large allocation, 32-bit size, and a far save",
         unwind({unwindCode(0, SaveFar, Rdi), 0x10, 0, unwindCode(0, AllocLarge, 1), 0x18, 0}),
         {0x90},
         0,
         sp,
         {{sp + 0x10, 0xD1D1}, {sp + 0x18, ImageBase + 0x1800}},
         ImageBase + 0x1800,
         sp + 0x20},
        {"xmm saves are skipped",
         unwind({unwindCode(0, SaveXmm, 6), 1, unwindCode(0, AllocSmall, 1)}),
         {0x90},
         0,
         sp,
         {{sp + 0x10, ImageBase + 0x1800}},
         ImageBase + 0x1800,
         sp + 0x18},
        {"machine frame with an error code",
         unwind({unwindCode(0, MachineFrame, 1)}),
         {0x90},
         0,
         sp,
         {{sp + 8, ImageBase + 0x1800}, {sp + 32, sp + 0x100}},
         ImageBase + 0x1800,
         sp + 0x100},
    };
    for (const Case& c : cases) {
        ImageBuilder builder;
        builder.code(0x1400, c.code);
        // The entry spans 0x40 bytes, more than the code given, so every offset used in the cases
        // falls inside it.
        builder.function(0x1400, 0x1400 + 0x40, builder.unwindInfo(c.info));
        const minidump::PeImage image = parsed(builder);
        StackMemory memory(StackStart, StackWords);
        for (const auto& word : c.words) memory.set(word.first, word.second);
        Amd64Context registers;
        registers.rip = ImageBase + 0x1400 + c.ripOffset;
        registers.gp[Rsp] = c.rspBefore;
        EXPECT_EQ(minidump::unwindFrame(image, ImageBase, memory, registers), UnwindStep::Unwound) << c.name;
        EXPECT_EQ(registers.rip, c.rip) << c.name;
        EXPECT_EQ(registers.gp[Rsp], c.rsp) << c.name;
    }
}

// Each case has one function with broken unwind data. The walk must still find the caller by
// scanning and must come to an end.
TEST(Unwind, BadUnwindDataFailsTheFrameAndTheWalkStillEnds) {
    const uint32_t function = 0x1400;
    struct Case {
        const char* name;
        // Sets up the function's entry (and whatever it points at).
        void (*make)(ImageBuilder& image, uint32_t function);
    };
    const Case cases[] = {
        {"version 0",
         [](ImageBuilder& b, uint32_t f) {
             // The last argument is the version. The allocation code itself is well formed, so the
             // version is the only thing to refuse.
             b.function(f, f + 0x40, b.unwindInfo(unwind({unwindCode(0, AllocSmall, 1)}, 0, 0, 0, 0)));
         }},
        {"version 3",
         [](ImageBuilder& b, uint32_t f) {
             b.function(f, f + 0x40, b.unwindInfo(unwind({unwindCode(0, AllocSmall, 1)}, 0, 0, 0, 3)));
         }},
        {"unknown operation",
         [](ImageBuilder& b, uint32_t f) {
             b.function(f, f + 0x40, b.unwindInfo(unwind({unwindCode(0, 11, 0), 0})));
         }},
        {"code that needs more slots than counted",
         [](ImageBuilder& b, uint32_t f) {
             // This form of the large allocation needs two more slots for its size, and the count
             // covers only the code itself.
             UnwindInfo info = unwind({unwindCode(0, AllocLarge, 1)});
             b.function(f, f + 0x40, b.unwindInfo(info));
         }},
        {"count beyond the end of the image",
         [](ImageBuilder& b, uint32_t f) {
             UnwindInfo info = unwind({});
             // The count claims 255 slots of two bytes each, 510 bytes, although no code is there.
             info.codeCountOverride = 255;
             b.function(f, f + 0x40, b.unwindInfo(info));
         }},
        {"entry chained to itself",
         [](ImageBuilder& b, uint32_t f) {
             UnwindInfo info = unwind({unwindCode(0, AllocSmall, 0)});
             // The parent's unwind info is this very info, so following the chain without a limit
             // would never end.
             info.chained = true;
             // The info lands at the next 4-aligned RVA of .rdata: the first one here.
             info.parent = {f, f + 0x40, DataRva};
             b.function(f, f + 0x40, b.unwindInfo(info));
         }},
        {"indirect entry that points at itself",
         [](ImageBuilder& b, uint32_t f) {
             // A set low bit in the unwind field means that it points to another function entry
             // instead of unwind info. The twelve bytes below are such an entry in little-endian
             // order, and its own field leads back to itself. It has to be the first data added,
             // since its address is assumed to be DataRva.
             uint32_t self = DataRva;
             std::vector<uint8_t> entry = {static_cast<uint8_t>(f),        static_cast<uint8_t>(f >> 8),          0, 0,
                                           static_cast<uint8_t>(f + 0x40), static_cast<uint8_t>((f + 0x40) >> 8), 0, 0,
                                           static_cast<uint8_t>(self | 1), static_cast<uint8_t>(self >> 8),       0, 0};
             b.data(entry);
             b.function(f, f + 0x40, self | 1);
         }},
        {"unwind info outside every section", [](ImageBuilder& b, uint32_t f) { b.function(f, f + 0x40, 0x7FFFFFF0); }},
        {"frame register set without a register",
         [](ImageBuilder& b, uint32_t f) {
             b.function(f, f + 0x40, b.unwindInfo(unwind({unwindCode(0, SetFrame, 0)})));
         }},
        {"push of the stack pointer",
         [](ImageBuilder& b, uint32_t f) {
             // Restoring this register from the stack would replace the very pointer that the
             // unwinding is moving.
             b.function(f, f + 0x40, b.unwindInfo(unwind({unwindCode(0, Push, Rsp)})));
         }},
        {"machine frame of an unknown kind",
         [](ImageBuilder& b, uint32_t f) {
             // Only 0 and 1 are defined here, without and with an error code.
             b.function(f, f + 0x40, b.unwindInfo(unwind({unwindCode(0, MachineFrame, 2)})));
         }},
        {"allocation that leaves the stack",
         [](ImageBuilder& b, uint32_t f) {
             // The halves combine to 0x7FFFFFF8 bytes, far more than the 0x1000 bytes of the
             // stack.
             b.function(f, f + 0x40, b.unwindInfo(unwind({unwindCode(0, AllocLarge, 1), 0xFFF8, 0x7FFF})));
         }},
    };
    for (const Case& c : cases) {
        ImageBuilder builder;
        // Gives the scan a real call instruction in front of the return address it is meant to
        // find.
        builder.code(StartRva, StartCode);
        builder.code(function, {0x90, 0x90, 0xC3});
        c.make(builder, function);
        StackMemory memory(StackStart, StackWords);
        const uint64_t sp = StackStart + 0x80;
        // The fourth word from the stack pointer, so the scan has to pass three others first.
        // Applying the 16-byte allocation of the version cases would read the word at sp + 0x10
        // instead.
        memory.set(sp + 0x18, ReturnIntoStart);
        Amd64Context start;
        start.rip = ImageBase + function + 1;
        start.gp[Rsp] = sp;
        const minidump::PeImage image = parsed(builder);
        Amd64Context registers = start;
        UnwindStep step = minidump::unwindFrame(image, ImageBase, memory, registers);
        if (step == UnwindStep::Failed) {
            // A failed step must leave the registers as they were, because the walk scans on from
            // that same stack pointer.
            EXPECT_EQ(registers.rip, start.rip) << c.name;
            EXPECT_EQ(registers.gp[Rsp], start.gp[Rsp]) << c.name;
        }
        // The walk goes on by scanning and ends at the stack's end.
        std::vector<minidump::Frame> frames = walk(&builder, memory, start);
        ASSERT_GE(frames.size(), 2u) << c.name;
        EXPECT_NE(frames[1].origin, FrameOrigin::Unwound) << c.name;
        EXPECT_EQ(frames[1].instruction, ReturnIntoStart) << c.name;
        // The context frame and the scanned caller make two; one further frame is tolerated, but
        // no more.
        EXPECT_LT(frames.size(), 4u) << c.name;
    }
}

TEST(Unwind, RandomUnwindDataNeverHoldsTheWalk) {
    // Unwind info of random bytes, some entries chained to random places:
    // each walk must end, with every frame's stack pointer above the last.
    std::mt19937 random(20261225);
    // The generator has a fixed seed, so every run produces the same rounds and a failing round
    // can be repeated.
    for (int round = 0; round < 300; ++round) {
        ImageBuilder builder;
        std::vector<uint8_t> junk(64);
        for (uint8_t& byte : junk) byte = static_cast<uint8_t>(random());
        // The low three bits are the version. Every third round forces it to 1 so that the random
        // codes are really interpreted: 0xB6 becomes 0xB1, with the flag bits kept. In the other
        // rounds the byte keeps its value.
        junk[0] = static_cast<uint8_t>((junk[0] & 0xF8) | (round % 3 == 0 ? 1 : junk[0] & 7));
        const uint32_t info = builder.data(junk);
        // Each function covers 0x80 of its 0x100 bytes, so some addresses have no entry. About
        // half of the entries point up to 28 bytes into the junk, where even the first byte is
        // arbitrary.
        for (uint32_t f = 0; f < 4; ++f)
            builder.function(0x1000 + 0x100 * f, 0x1080 + 0x100 * f, random() % 2 ? info + 4 * (random() % 8) : info);
        std::vector<uint8_t> code(0x400);
        for (uint8_t& byte : code) byte = static_cast<uint8_t>(random());
        builder.code(0x1000, code);
        StackMemory memory(StackStart, StackWords);
        // About half of the words are addresses in the code, to give both the unwinder and the
        // scan plenty of plausible callers.
        for (uint64_t at = StackStart; at < memory.end(); at += 8)
            memory.set(at, random() % 2 ? ImageBase + 0x1000 + random() % 0x400 : random());
        Amd64Context start;
        start.rip = ImageBase + 0x1000 + random() % 0x400;
        // Word-aligned and inside the stack, though it may be the very last word, with almost
        // nothing left to read above it.
        start.gp[Rsp] = StackStart + 8 * (random() % StackWords);
        start.gp[Rbp] = StackStart + 8 * (random() % StackWords);
        std::vector<minidump::Frame> frames = walk(&builder, memory, start);
        ASSERT_LE(frames.size(), minidump::MaximumFrames);
        // Strictly rising stack pointers are what makes the walk finite: the stack has an end, and
        // no frame can be visited twice.
        for (size_t i = 1; i < frames.size(); ++i)
            ASSERT_GT(frames[i].stackPointer, frames[i - 1].stackPointer) << "round " << round << " frame " << i;
    }
}

TEST(Unwind, FrameOutsideEveryModuleIsFollowedByScanning) {
    // inner returns into code that no module holds (generated code, say);
    // the walk cannot unwind that frame and scans on from its stack pointer.
    ChainStack s = chainStack();
    const uint64_t generatedCode = 0x50001000;
    s.memory.set(s.innerRsp + 0x28, generatedCode);
    // This word is in the area of middle's alloca, at 0x200148, which chainStack leaves unset. It
    // is below the return address into outer, so the scan meets it first.
    s.memory.set(s.innerRsp + 0x30 + 0x18, ReturnIntoStart);
    ImageBuilder image = chainImage();
    std::vector<minidump::Frame> frames = walk(&image, s.memory, s.context);
    // A lower limit only, because older words of the chain are still further up the stack and may
    // add frames.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[1].instruction, generatedCode);
    EXPECT_EQ(frames[1].origin, FrameOrigin::Unwound);
    EXPECT_EQ(frames[2].instruction, ReturnIntoStart);
    EXPECT_EQ(frames[2].origin, FrameOrigin::Scanned);
    // A scanned frame's stack pointer is just past the word that held its return address: 0x18 + 8
    // = 0x20 from where the scan began.
    EXPECT_EQ(frames[2].stackPointer, s.innerRsp + 0x30 + 0x20);
}
