/*
 * Calls the minidump callback directly, without writing a dump, and checks the memory range
 * prepared for it. A MemoryRange carries the state between calls: prepareMemoryRange fills it
 * around a pointer, and the callback hands it out once and marks it. The range tests use real
 * pages from VirtualAlloc, because the result depends on what is committed around the address.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <dbghelp.h>

#include "handler/MinidumpWriterCallback.h"

using ZEFR::MemoryRange;
using ZEFR::minidumpWriterCallback;
using ZEFR::prepareMemoryRange;

namespace {

struct CallbackCase {
    ULONG type;
    BOOL answer;
};

// Everything in the input but the type stays zero, so the answer can rest only on the type, the
// range and the output passed in.
BOOL ask(ULONG type, MemoryRange& range, MINIDUMP_CALLBACK_OUTPUT& output) {
    MINIDUMP_CALLBACK_INPUT input = {};
    input.CallbackType = type;
    return minidumpWriterCallback(&range, &input, &output);
}

}  // namespace

TEST(MinidumpWriterCallback, AnswersEachCallbackType) {
    const CallbackCase cases[] = {
        {ModuleCallback, TRUE},
        {ThreadCallback, TRUE},
        {ThreadExCallback, FALSE},
        {IncludeThreadCallback, TRUE},
        {IncludeModuleCallback, TRUE},
        {CancelCallback, TRUE},
        {7, FALSE},
        {8, FALSE},
        {100, FALSE},
    };
    for (const CallbackCase& c : cases) {
        // A new range for each type, so that handedOut can only have been set by this one call.
        // MemoryCallback is left out of the table because it does set it.
        MemoryRange range = {0x1000, 16, false};
        MINIDUMP_CALLBACK_OUTPUT output = {};
        EXPECT_EQ(c.answer, ask(c.type, range, output)) << "callback type " << c.type;
        EXPECT_FALSE(range.handedOut) << "callback type " << c.type;
    }
}

TEST(MinidumpWriterCallback, HandsOutTheMemoryRangeOnce) {
    MemoryRange range = {0x7FF612340000ull, 256, false};
    MINIDUMP_CALLBACK_OUTPUT output = {};
    ASSERT_EQ(TRUE, ask(MemoryCallback, range, output));
    EXPECT_EQ(0x7FF612340000ull, output.MemoryBase);
    EXPECT_EQ(256u, output.MemorySize);
    EXPECT_TRUE(range.handedOut);

    // Starts zeroed, so the checks below show that a refused request leaves no range behind.
    MINIDUMP_CALLBACK_OUTPUT second = {};
    EXPECT_EQ(FALSE, ask(MemoryCallback, range, second));
    EXPECT_EQ(0u, second.MemoryBase);
    EXPECT_EQ(0u, second.MemorySize);
}

TEST(MinidumpWriterCallback, NeverCancels) {
    MemoryRange range = {0, 0, false};
    MINIDUMP_CALLBACK_OUTPUT output = {};
    // Both flags start as TRUE, so the test passes only if the callback clears them itself.
    output.CheckCancel = TRUE;
    output.Cancel = TRUE;
    EXPECT_EQ(TRUE, ask(CancelCallback, range, output));
    EXPECT_EQ(FALSE, output.CheckCancel);
    EXPECT_EQ(FALSE, output.Cancel);
}

// Provides one committed page and a stretch of address space that is reserved but has no memory
// behind it.
class MemoryRangeAroundPointer : public ::testing::Test {
protected:
    void SetUp() override {
        page_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        ASSERT_NE(nullptr, page_);
        reserved_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS));
        ASSERT_NE(nullptr, reserved_);
    }
    void TearDown() override {
        // MEM_RELEASE requires a size of 0 and frees the whole allocation.
        VirtualFree(page_, 0, MEM_RELEASE);
        VirtualFree(reserved_, 0, MEM_RELEASE);
    }
    uint64_t at(uint8_t* base, size_t offset) const { return reinterpret_cast<uintptr_t>(base) + offset; }

    uint8_t* page_ = nullptr;
    uint8_t* reserved_ = nullptr;
};

TEST_F(MemoryRangeAroundPointer, Takes128BytesEachSideInsideTheRegion) {
    MemoryRange range = {};
    ASSERT_TRUE(prepareMemoryRange(at(page_, 2048), range));
    // The range runs from offset 1920 to 2176.
    EXPECT_EQ(at(page_, 2048 - 128), range.base);
    EXPECT_EQ(256u, range.size);
    EXPECT_FALSE(range.handedOut);
}

TEST_F(MemoryRangeAroundPointer, StopsAtTheRegionStart) {
    MemoryRange range = {};
    ASSERT_TRUE(prepareMemoryRange(at(page_, 10), range));
    EXPECT_EQ(at(page_, 0), range.base);
    // Only 10 bytes lie before the pointer, so the size is 10 + 128; the missing 118 are not added
    // at the other end.
    EXPECT_EQ(138u, range.size);
}

TEST_F(MemoryRangeAroundPointer, StopsAtTheRegionEnd) {
    MemoryRange range = {};
    // The pointer is at offset 4086, so the range runs from 3958 to the page's end at 4096, which
    // is 138 bytes.
    ASSERT_TRUE(prepareMemoryRange(at(page_, 4096 - 10), range));
    EXPECT_EQ(at(page_, 4096 - 10 - 128), range.base);
    EXPECT_EQ(138u, range.size);
}

TEST_F(MemoryRangeAroundPointer, NoneForMemoryThatIsNotCommitted) {
    MemoryRange range = {};
    EXPECT_FALSE(prepareMemoryRange(at(reserved_, 4096), range));
    // Windows keeps the lowest addresses unmapped, so 0x10 is never committed.
    EXPECT_FALSE(prepareMemoryRange(0x10, range));
}

TEST_F(MemoryRangeAroundPointer, CoversCodeOfThisProgram) {
    MemoryRange range = {};
    uint64_t code = reinterpret_cast<uintptr_t>(&prepareMemoryRange);
    ASSERT_TRUE(prepareMemoryRange(code, range));
    // Where the function lies in its region depends on the build, so only containment and the
    // upper limit are checked, not an exact base.
    EXPECT_LE(range.base, code);
    EXPECT_GT(range.base + range.size, code);
    EXPECT_LE(range.size, 256u);
}
