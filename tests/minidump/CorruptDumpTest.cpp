// A real dump, damaged in one place at a time: every damage must give a
// FormatError that says what is wrong, never a crash or a huge allocation.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>

#include "DumpTestSupport.h"
#include "tools/minidump/MinidumpFile.h"

using namespace minidumptest;

namespace {

// Reading through at(offset + 3) checks the last byte of the word, so an offset that runs past the
// buffer throws std::out_of_range instead of reading foreign memory. The subtraction then steps
// back to the first byte, and memcpy copes with offsets that are not aligned to 4.
uint32_t get32(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value;
    std::memcpy(&value, &bytes.at(offset + 3) - 3, 4);
    return value;
}

// Same bounds check as get32. It overwrites four bytes in place and never grows the buffer, so a
// field can only be damaged where the bytes still exist.
void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    std::memcpy(&bytes.at(offset + 3) - 3, &value, 4);
}

// One row of the damage table. The test hands apply its own copy of the dump, and
// expectedInMessage is a part of the error text, not the whole of it.
struct Damage {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> apply;
    std::string expectedInMessage;
};

class CorruptDump : public ::testing::Test {
protected:
    // Byte sizes of one entry in the thread, module and memory lists. firstEntry needs them to
    // tell a padded list from an unpadded one.
    static constexpr size_t ThreadSize = 48, ModuleSize = 108, MemoryDescriptorSize = 16;

    // Runs before each test, so both start from a fresh dump. All three optional streams are
    // requested because the damage table looks up the exception, thread id and assertion streams.
    // The bytes stay in original_, so nothing reads the file again after this.
    void SetUp() override {
        TemporaryDirectory folder;
        std::wstring path = folder.file(L"original.dmp");
        writeSelfDump(path, {true, true, true});
        original_ = readFileBytes(path);
        dump_ = minidump::parseMinidump(original_.data(), original_.size());
    }

    // Returns the file offset of the 12-byte directory entry for a stream: type at +0, size at +4,
    // RVA at +8. With the directory at 32, the third entry (i = 2) lies at 32 + 24 = 56, and its
    // RVA field at 64.
    size_t directoryEntry(uint32_t type) const {
        for (size_t i = 0; i < dump_.streams.size(); ++i)
            if (dump_.streams[i].type == type) return dump_.streamDirectoryRva + 12 * i;
        // A missing stream is recorded as a failure and the test goes on with offset 0, so the
        // test fails even if the later checks pass.
        ADD_FAILURE() << "the dump has no stream of type " << type;
        return 0;
    }

    // Gives the parsed entry itself, a reference into dump_. With nothing to refer to when the
    // type is absent, it throws, which ends the running test.
    const minidump::StreamEntry& stream(uint32_t type) const {
        for (const minidump::StreamEntry& entry : dump_.streams)
            if (entry.type == type) return entry;
        throw std::runtime_error("no stream of type " + std::to_string(type));
    }

    // First entry of a list stream: after the count, or after four bytes of
    // padding when the stream is that much longer than its entries.
    size_t firstEntry(uint32_t type, size_t entrySize) const {
        const minidump::StreamEntry& list = stream(type);
        uint32_t count = get32(original_, list.rva);
        // With 3 threads of 48 bytes, a stream of 8 + 144 = 152 bytes has padding and its entries
        // start at rva + 8; one of 148 bytes has none and they start at rva + 4.
        return list.size == 8 + count * entrySize ? list.rva + 8 : list.rva + 4;
    }

    std::vector<uint8_t> original_;
    minidump::MinidumpFile dump_;
};

// Each row changes one thing in a copy of the good dump, so the error must come from the check for
// that thing. The lambdas capture locals and this by reference, which works because they run
// before the function returns.
TEST_F(CorruptDump, EveryDamageGivesAFormatErrorSayingWhy) {
    const uint32_t size = static_cast<uint32_t>(original_.size());
    // Offset just past the last directory entry. Cutting at directoryEnd - 5 leaves 7 of the last
    // entry's 12 bytes.
    const uint32_t directoryEnd = dump_.streamDirectoryRva + 12 * dump_.streamCount;
    // Values near 4 GiB catch bounds checks done in 32 bits: 0xFFFFFFF0 plus two directory entries
    // (24 bytes) wraps to 8, which would look like a good offset. Within the entries, a thread has
    // its stack RVA at +36 and its context RVA at +44, a module its name RVA at +20 and a memory
    // range its data RVA at +12.
    std::vector<Damage> damages = {
        {"empty file", [](auto& b) { b.clear(); }, "fewer than the 32-byte header"},
        {"half a header", [](auto& b) { b.resize(16); }, "fewer than the 32-byte header"},
        {"header only", [](auto& b) { b.resize(32); }, "stream directory"},
        {"cut inside the directory", [&](auto& b) { b.resize(directoryEnd - 5); }, "stream directory"},
        {"cut at half the file", [&](auto& b) { b.resize(size / 2); }, "beyond the end"},
        {"cut by one byte", [&](auto& b) { b.resize(size - 1); }, "beyond the end"},
        {"bad signature", [](auto& b) { b[0] ^= 0xFF; }, "bad signature"},
        {"directory beyond the end", [&](auto& b) { put32(b, 12, size); }, "stream directory"},
        {"directory RVA near 4 GiB", [](auto& b) { put32(b, 12, 0xFFFFFFF0); }, "stream directory"},
        {"huge stream count", [](auto& b) { put32(b, 8, 0xFFFFFFFF); }, "stream directory"},
        {"thread list RVA beyond the end",
         [&](auto& b) { put32(b, directoryEntry(minidump::ThreadListStreamType) + 8, size); }, "beyond the end"},
        {"thread list RVA at 4 GiB - 1",
         [&](auto& b) { put32(b, directoryEntry(minidump::ThreadListStreamType) + 8, 0xFFFFFFFF); }, "beyond the end"},
        {"module list size beyond the end",
         [&](auto& b) {
             // The smallest size that is too large. In a file of 1000 bytes with the list at 400,
             // this writes 601, so the stream ends at 1001, one byte too far.
             put32(b, directoryEntry(minidump::ModuleListStreamType) + 4,
                   size - stream(minidump::ModuleListStreamType).rva + 1);
         },
         "beyond the end"},
        {"module list size of 4 GiB - 1",
         [&](auto& b) { put32(b, directoryEntry(minidump::ModuleListStreamType) + 4, 0xFFFFFFFF); }, "beyond the end"},
        {"huge thread count", [&](auto& b) { put32(b, stream(minidump::ThreadListStreamType).rva, 0xFFFFFFFF); },
         "claims 4294967295 threads"},
        {"huge module count", [&](auto& b) { put32(b, stream(minidump::ModuleListStreamType).rva, 0xFFFFFFFF); },
         "claims 4294967295 modules"},
        {"huge memory range count", [&](auto& b) { put32(b, stream(minidump::MemoryListStreamType).rva, 0xFFFFFFFF); },
         "claims 4294967295 memory ranges"},
        {"thread list shorter than its count",
         [&](auto& b) { put32(b, directoryEntry(minidump::ThreadListStreamType) + 4, 3); }, "too short"},
        {"thread stack beyond the end",
         [&](auto& b) { put32(b, firstEntry(minidump::ThreadListStreamType, ThreadSize) + 36, size - 1); },
         "stack memory of thread"},
        {"thread context beyond the end",
         [&](auto& b) { put32(b, firstEntry(minidump::ThreadListStreamType, ThreadSize) + 44, size); },
         "context of thread"},
        {"module name beyond the end",
         [&](auto& b) { put32(b, firstEntry(minidump::ModuleListStreamType, ModuleSize) + 20, size); },
         "name length of module 0"},
        {"module name longer than the file",
         [&](auto& b) { put32(b, get32(b, firstEntry(minidump::ModuleListStreamType, ModuleSize) + 20), 0xFFFFFFFE); },
         "name of module 0"},
        {"memory range data beyond the end",
         [&](auto& b) { put32(b, firstEntry(minidump::MemoryListStreamType, MemoryDescriptorSize) + 12, size); },
         "memory range at"},
        {"exception with 16 parameters", [&](auto& b) { put32(b, stream(minidump::ExceptionStreamType).rva + 32, 16); },
         "16 parameters"},
        {"exception context beyond the end",
         [&](auto& b) { put32(b, stream(minidump::ExceptionStreamType).rva + 164, size); },
         "context of the exception thread"},
        {"exception stream too short",
         [&](auto& b) { put32(b, directoryEntry(minidump::ExceptionStreamType) + 4, 100); }, "expected 168"},
        {"thread ids stream too short",
         [&](auto& b) { put32(b, directoryEntry(minidump::ThreadIdsStreamType) + 4, 11); }, "expected 12"},
        {"assertion stream too short",
         [&](auto& b) { put32(b, directoryEntry(minidump::AssertionStreamType) + 4, 775); }, "expected 776"},
    };
    // A cut inside each stream that has content.
    for (const minidump::StreamEntry& entry : dump_.streams)
        if (entry.size > 0)
            damages.push_back({"cut inside stream type " + std::to_string(entry.type),
                               [end = entry.rva + entry.size - 1](auto& b) { b.resize(end); }, "beyond the end"});

    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        std::vector<uint8_t> bytes = original_;
        damage.apply(bytes);
        // Guards the table itself: a row that writes the value already there would leave a good
        // dump, and its acceptance would say nothing about the parser.
        ASSERT_NE(bytes, original_) << "the damage changed nothing";
        try {
            minidump::parseMinidump(bytes.data(), bytes.size());
            ADD_FAILURE() << "the damaged dump was accepted";
        } catch (const minidump::FormatError& error) {
            std::string message = error.what();
            // rfind with start 0 can match only at the beginning, so this checks the prefix
            // without searching the whole message.
            EXPECT_EQ(message.rfind("corrupt or truncated minidump: ", 0), 0u) << message;
            EXPECT_NE(message.find(damage.expectedInMessage), std::string::npos) << message;
        }
    }
}

TEST_F(CorruptDump, DamageNoBoundDependsOnIsReadAndRandomDamageNeverCrashes) {
    // Values no bound depends on: checksum, time stamp, flags, a thread id.
    std::vector<uint8_t> bytes = original_;
    // Offsets 16, 20 and 24 are header fields. Flags take 8 bytes and only the low half is
    // written, so the check below also relies on the high half being zero in the original.
    put32(bytes, 16, 0xDEADBEEF);
    put32(bytes, 20, 0);
    put32(bytes, 24, 0xFFFFFFFF);
    // The thread id is the first field of a thread entry, so no offset is added.
    put32(bytes, firstEntry(minidump::ThreadListStreamType, ThreadSize), 0x12345678);
    minidump::MinidumpFile changed = minidump::parseMinidump(bytes.data(), bytes.size());
    EXPECT_EQ(changed.checksum, 0xDEADBEEFu);
    EXPECT_EQ(changed.flags, 0xFFFFFFFFu);
    ASSERT_FALSE(changed.threads.empty());
    EXPECT_EQ(changed.threads[0].threadId, 0x12345678u);
    EXPECT_EQ(changed.modules.size(), dump_.modules.size());
    EXPECT_EQ(changed.memory.size(), dump_.memory.size());

    // Words overwritten in the header, directory and stream headers, where
    // the offsets and counts live, with values near the edges. Each copy is
    // either read or refused with FormatError; a crash ends the test.
    std::vector<size_t> targets;
    for (size_t offset = 0; offset < 32; offset += 4) targets.push_back(offset);
    // Three words per directory entry: type, size and RVA.
    for (size_t i = 0; i < 12 * dump_.streams.size(); i += 4) targets.push_back(dump_.streamDirectoryRva + i);
    for (const minidump::StreamEntry& entry : dump_.streams)
        for (size_t i = 0; i + 4 <= entry.size && i < 256; i += 4) targets.push_back(entry.rva + i);
    // Edges for the checks: both sides of the signed 32-bit limit, the largest unsigned value, one
    // that wraps when a small size is added, and the first offset outside the file next to the
    // last one inside.
    const uint32_t values[] = {0,
                               1,
                               3,
                               0x7FFFFFFF,
                               0x80000000,
                               0xFFFFFFFF,
                               0xFFFFFFF0,
                               static_cast<uint32_t>(original_.size()),
                               static_cast<uint32_t>(original_.size() - 1)};
    // A fixed seed repeats the same number sequence on every run. Unsigned arithmetic wraps modulo
    // 2^32, which the generator relies on.
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    int refused = 0;
    // One buffer serves all rounds. Putting the saved word back after each round keeps damage from
    // piling up and spares 3000 copies of the dump.
    std::vector<uint8_t> damaged = original_;
    for (int round = 0; round < 3000; ++round) {
        size_t at = targets[next() % targets.size()];
        uint32_t saved = get32(damaged, at);
        put32(damaged, at, (next() & 1) ? values[next() % (sizeof values / sizeof values[0])] : next());
        // Every tenth round also claims a shorter file, possibly of length 0, so a cut and a
        // damaged word are met together.
        size_t length = round % 10 == 0 ? next() % damaged.size() : damaged.size();
        try {
            minidump::parseMinidump(damaged.data(), length);
        } catch (const minidump::FormatError&) {
            ++refused;
        }
        // Reached whether the parse succeeded or was refused, because the catch above ends inside
        // the loop.
        put32(damaged, at, saved);
    }
    // Many rounds hit values that no bound depends on and are read normally. Requiring more than
    // 300 refusals out of 3000 shows that the damage really reaches the checks.
    EXPECT_GT(refused, 300);
}
}  // namespace
