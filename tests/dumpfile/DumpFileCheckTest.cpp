/*
 * Tests ZEFR::checkDumpFile against a dump written by the system, shortened copies of it, and a
 * small built dump damaged in one place at a time. The DumpFileCheck fixture writes each byte
 * vector to its own file and hands the check a read handle. buildDump also returns the offsets of
 * the directory and the lists, by which the damages are aimed. The intact bytes must pass first,
 * as otherwise a fault would prove nothing about the damage.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <dbghelp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/DumpFileCheck.h"
#include "tests/support/MinidumpBuilder.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/minidump/MinidumpFile.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace zefr_test;
using velmor::lumo::osdep::UniqueHandle;
using ZEFR::DumpFileFault;

namespace {

// A dump of this process by the system's writer, as bytes.
std::vector<uint8_t> selfDump(const TemporaryDirectory& folder) {
    std::wstring path = folder.file(L"self.dmp");
    {
        // The file is opened without sharing, so this block must close the handle before the bytes
        // are read back by path.
        UniqueHandle file(
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) throw std::runtime_error("cannot create the dump file");
        if (!MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file.get(), MiniDumpNormal, nullptr, nullptr,
                               nullptr))
            throw std::runtime_error("MiniDumpWriteDump failed");
    }
    std::vector<uint8_t> bytes = readFileBytes(path);
    DeleteFileW(path.c_str());
    return bytes;
}

class DumpFileCheck : public ::testing::Test {
protected:
    // Writes the bytes to a fresh file and checks them through a read handle.
    DumpFileFault check(const std::vector<uint8_t>& bytes) {
        // The counter gives each call its own name, so repeated checks in one test do not reuse a
        // file.
        std::wstring path = folder_.file(L"checked-" + std::to_wstring(++serial_) + L".dmp");
        writeFileBytes(path, bytes);
        UniqueHandle file(
            CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        EXPECT_TRUE(file) << "cannot open " << serial_;
        return ZEFR::checkDumpFile(file.get());
    }

    TemporaryDirectory folder_;
    int serial_ = 0;
};

void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    // A failed ASSERT returns from put32 alone: the bytes stay as they were and the caller goes
    // on, with the test marked as failed.
    ASSERT_LE(offset + 4, bytes.size());
    std::memcpy(bytes.data() + offset, &value, 4);
}

// Has no bounds check of its own: offset + 4 must not exceed the size.
uint32_t get32(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// A small dump with one of each list the check looks into: a thread with its
// stack and context, a memory range, and a 64-bit memory list of two ranges.
struct BuiltDump {
    std::vector<uint8_t> bytes;
    uint32_t threadListRva, memoryListRva, memory64ListRva, directoryRva;
};

BuiltDump buildDump() {
    MinidumpBuilder builder;
    uint32_t stack = builder.append(std::vector<uint8_t>(64, 0xAA));
    uint32_t context = builder.append(std::vector<uint8_t>(1232, 0));
    uint32_t range = builder.append(std::vector<uint8_t>(32, 0xBB));
    // One block serves both 64-bit ranges, which lie back to back: 16 + 32 = 48 bytes.
    uint32_t memory64 = builder.append(std::vector<uint8_t>(48, 0xCC));
    Record threads;
    threads.u32(1).u32(7).u32(0).u32(0).u32(0).u64(0x7000);  // id, suspend, class, priority, TEB
    threads.u64(0x10000).u32(64).u32(stack).u32(1232).u32(context);
    Record memory;
    memory.u32(1).u64(0x20000).u32(32).u32(range);
    Record memory64List;
    memory64List.u64(2).u64(memory64).u64(0x30000).u64(16).u64(0x40000).u64(32);
    builder.addStream(7, Record().zeros(56).bytes());  // system info
    builder.addStream(3, threads.bytes());
    builder.addStream(5, memory.bytes());
    builder.addStream(9, memory64List.bytes());
    BuiltDump dump;
    dump.bytes = builder.build();
    // Reads the offsets back from the finished bytes instead of working out the builder's layout.
    // The indexes below rely on streams keeping the order of the addStream calls, with the system
    // info at 0.
    minidump::MinidumpFile parsed = minidump::parseMinidump(dump.bytes.data(), dump.bytes.size());
    dump.directoryRva = parsed.streamDirectoryRva;
    dump.threadListRva = parsed.streams[1].rva;
    dump.memoryListRva = parsed.streams[2].rva;
    dump.memory64ListRva = parsed.streams[3].rva;
    return dump;
}

}  // namespace

TEST_F(DumpFileCheck, RealDumpIsWholeAndEveryCutOfItIsNot) {
    std::vector<uint8_t> whole = selfDump(folder_);
    // Keeps the subtraction of 4096 below from wrapping.
    ASSERT_GT(whole.size(), 4096u);
    EXPECT_EQ(DumpFileFault::None, check(whole));
    // The minidump header takes 32 bytes: 33 leaves one byte more, 32 just the header, 31 a broken
    // header and 0 an empty file.
    const size_t cuts[] = {whole.size() - 1, whole.size() - 4096, whole.size() / 2, 4096, 33, 32, 31, 0};
    for (size_t cut : cuts) {
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        DumpFileFault fault = check(bytes);
        EXPECT_NE(DumpFileFault::None, fault) << "cut to " << cut << " of " << whole.size() << " bytes";
        // Whatever passes the check must be readable by the project's reader.
        if (fault == DumpFileFault::None) {
            EXPECT_NO_THROW(minidump::parseMinidump(bytes.data(), bytes.size())) << "cut to " << cut;
        }
    }
}

TEST_F(DumpFileCheck, EachDamageGivesItsFault) {
    const BuiltDump intact = buildDump();
    ASSERT_EQ(DumpFileFault::None, check(intact.bytes));
    // Directory entries are 12 bytes: type, size at + 4, RVA at + 8. So streams + 12 + 8 is the
    // RVA of the second entry, the thread list.
    const size_t streams = intact.directoryRva;
    // Skips the 4-byte count. Inside the thread record the stack's RVA is at 36 and the context's
    // size at 40.
    const size_t thread = intact.threadListRva + 4;
    const size_t memory64 = intact.memory64ListRva;
    const uint32_t size = static_cast<uint32_t>(intact.bytes.size());
    struct Damage {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> apply;
        DumpFileFault fault;
    };
    // Some damages go just past the limit: the stream size ends one byte behind the file, and so
    // does the 64-byte stack at size - 63. A count of 3 in the 64-bit list needs 16 + 3 * 16 = 64
    // bytes where the stream has 48. A stream count of 5 gives DirectoryOutsideFile only if fewer
    // than 12 bytes follow the directory, the room a fifth entry needs.
    const Damage damages[] = {
        {"signature", [](std::vector<uint8_t>& b) { put32(b, 0, 0x504D444E); }, DumpFileFault::NotAMinidump},
        {"version", [](std::vector<uint8_t>& b) { put32(b, 4, 0xA794); }, DumpFileFault::NotAMinidump},
        {"stream count above the limit", [](std::vector<uint8_t>& b) { put32(b, 8, ZEFR::MaximumDumpStreamCount + 1); },
         DumpFileFault::TooManyStreams},
        {"stream count past the end", [](std::vector<uint8_t>& b) { put32(b, 8, 5); },
         DumpFileFault::DirectoryOutsideFile},
        {"directory past the end", [size](std::vector<uint8_t>& b) { put32(b, 12, size - 8); },
         DumpFileFault::DirectoryOutsideFile},
        {"stream size past the end",
         [streams, size](std::vector<uint8_t>& b) { put32(b, streams + 4, size - get32(b, streams + 8) + 1); },
         DumpFileFault::StreamOutsideFile},
        {"stream RVA past the end", [streams](std::vector<uint8_t>& b) { put32(b, streams + 12 + 8, 0xFFFFFFF0); },
         DumpFileFault::StreamOutsideFile},
        {"thread count above its stream", [&intact](std::vector<uint8_t>& b) { put32(b, intact.threadListRva, 2); },
         DumpFileFault::ListLongerThanStream},
        {"thread stack past the end", [thread, size](std::vector<uint8_t>& b) { put32(b, thread + 36, size - 63); },
         DumpFileFault::MemoryOutsideFile},
        {"thread context past the end", [thread](std::vector<uint8_t>& b) { put32(b, thread + 40, 0x7FFFFFFF); },
         DumpFileFault::MemoryOutsideFile},
        {"memory range past the end",
         [&intact, size](std::vector<uint8_t>& b) { put32(b, intact.memoryListRva + 4 + 12, size); },
         DumpFileFault::MemoryOutsideFile},
        {"64-bit memory count above its stream", [memory64](std::vector<uint8_t>& b) { put32(b, memory64, 3); },
         DumpFileFault::ListLongerThanStream},
        {"64-bit memory bytes past the end",
         [memory64, size](std::vector<uint8_t>& b) { put32(b, memory64 + 16 + 24, size); },
         DumpFileFault::MemoryOutsideFile},
        {"64-bit memory sizes that wrap",
         [memory64](std::vector<uint8_t>& b) {
             // Both halves set make the first range 2^64 - 1 bytes long. A plain 64-bit sum with
             // the second range's 32 wraps to 31, which would look as if it fitted.
             put32(b, memory64 + 16 + 8, 0xFFFFFFFF);
             put32(b, memory64 + 16 + 12, 0xFFFFFFFF);
         },
         DumpFileFault::MemoryOutsideFile},
    };
    for (const Damage& damage : damages) {
        std::vector<uint8_t> bytes = intact.bytes;
        damage.apply(bytes);
        DumpFileFault fault = check(bytes);
        EXPECT_EQ(damage.fault, fault) << damage.name << ": got " << ZEFR::dumpFileFaultName(fault);
    }
}

TEST_F(DumpFileCheck, AHandleWithoutReadAccessIsUnreadable) {
    std::wstring path = folder_.file(L"write-only.dmp");
    writeFileBytes(path, buildDump().bytes);
    UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    // The content is a dump that passes in the test above, so the missing read access is what must
    // give the fault.
    EXPECT_EQ(DumpFileFault::Unreadable, ZEFR::checkDumpFile(file.get()));
}
