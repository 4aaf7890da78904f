// Hand-built dumps for the cases a real writer does not produce on demand:
// 64-bit memory lists, padded lists, texts that fill their fields, address
// ranges at the top of the address space, and malformed records.
#include <gtest/gtest.h>

#include "DumpTestSupport.h"
#include "tools/minidump/MinidumpFile.h"

using namespace minidumptest;

namespace {

// Lets a FormatError escape, which fails a test that expects a valid dump.
minidump::MinidumpFile parse(const std::vector<uint8_t>& bytes) {
    return minidump::parseMinidump(bytes.data(), bytes.size());
}

// Turns the outcome into text. An accepted dump yields a text that contains none of the expected
// messages, so the search fails and the output says why.
std::string formatErrorOf(const std::vector<uint8_t>& bytes) {
    try {
        minidump::parseMinidump(bytes.data(), bytes.size());
    } catch (const minidump::FormatError& error) {
        return error.what();
    }
    return "(accepted)";
}

// Lays out the count, one RVA for all the data, and then a start and a size for each range. The
// count is a separate argument so that a test can make it disagree with the entries.
std::vector<uint8_t> memory64List(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t dataRva,
                                  uint64_t count) {
    Record list;
    list.u64(count).u64(dataRva);
    for (const auto& range : ranges) list.u64(range.first).u64(range.second);
    return list.bytes();
}

// Gives 48 bytes, the fixed size of a thread entry; the reader steps through the list by that
// size.
Record thread(uint32_t id, uint64_t stackStart, uint32_t stackSize, uint32_t stackRva) {
    Record entry;
    entry.u32(id).u32(0).u32(0).u32(0).u64(0);  // id, suspend count, priority class, priority, TEB
    entry.u64(stackStart).u32(stackSize).u32(stackRva);
    entry.u32(0).u32(0);  // no context
    return entry;
}

// The 24 bytes written first and the 84 zeros make up the 108 bytes of a module entry. The name is
// stored elsewhere and reached through its RVA.
Record module(uint64_t base, uint32_t size, uint32_t nameRva) {
    Record entry;
    entry.u64(base).u32(size).u32(0).u32(0).u32(nameRva);
    entry.zeros(52 + 8 + 8 + 16);  // version info, CodeView and misc records, reserved
    return entry;
}

// All 15 parameter slots are written whatever the count says, with zeros in the unused ones.
// declaredCount is independent of them, so a test can claim too few or too many.
Record exceptionStream(uint32_t threadId, uint32_t code, uint64_t address, const std::vector<uint64_t>& parameters,
                       uint32_t declaredCount) {
    Record stream;
    // The zero after the code and flags is the address of a nested record; the one after the count
    // is alignment padding.
    stream.u32(threadId).u32(0).u32(code).u32(1).u64(0).u64(address).u32(declaredCount).u32(0);
    for (size_t i = 0; i < 15; ++i) stream.u64(i < parameters.size() ? parameters[i] : 0);
    stream.u32(0).u32(0);  // no context
    return stream;
}

}  // namespace

TEST(BuiltDump, HeaderAloneIsAnEmptyDump) {
    MinidumpBuilder builder;
    minidump::MinidumpFile dump = parse(builder.build());
    EXPECT_EQ(dump.signature, minidump::Signature);
    EXPECT_EQ(dump.version, 0xA793u);
    EXPECT_EQ(dump.streamCount, 0u);
    EXPECT_EQ(dump.timeDateStamp, 0x5F000000u);
    EXPECT_TRUE(dump.streams.empty());
    EXPECT_FALSE(dump.exception || dump.threadIds || dump.assertion);
    EXPECT_TRUE(dump.threads.empty() && dump.modules.empty() && dump.memory.empty());
    // With no memory ranges no address is covered, not even 0.
    EXPECT_FALSE(dump.coversAddress(0));
}

TEST(BuiltDump, NullDataIsAFormatError) {
    EXPECT_THROW(minidump::parseMinidump(nullptr, 0), minidump::FormatError);
    // 64 bytes would be enough for a header, so a check of the size alone would let this null
    // pointer through.
    EXPECT_THROW(minidump::parseMinidump(nullptr, 64), minidump::FormatError);
}

TEST(BuiltDump, Memory64RangesFollowEachOtherFromTheirBaseRva) {
    MinidumpBuilder builder;
    // Holds exactly both ranges, 0x10 + 0x20 bytes. The list has no RVA for each range: the second
    // one's data begins where the first one's ends.
    uint32_t dataRva = builder.append(std::vector<uint8_t>(0x30, 0xAB));
    builder.addStream(minidump::Memory64ListStreamType,
                      memory64List({{0x10000, 0x10}, {0x7FF000000000, 0x20}}, dataRva, 2));
    minidump::MinidumpFile dump = parse(builder.build());
    ASSERT_EQ(dump.memory.size(), 2u);
    EXPECT_EQ(dump.memory[1].start, 0x7FF000000000u);
    EXPECT_EQ(dump.memory[1].size, 0x20u);
    EXPECT_TRUE(dump.coversAddress(0x10000));
    // The end is exclusive: 0x10000 + 0x10 = 0x10010 is the first address outside.
    EXPECT_TRUE(dump.coversAddress(0x1000F));
    EXPECT_FALSE(dump.coversAddress(0x10010));
    EXPECT_FALSE(dump.coversAddress(0xFFFF));
    EXPECT_TRUE(dump.coversAddress(0x7FF00000001F));
    EXPECT_FALSE(dump.coversAddress(0x7FF000000020));
}

TEST(BuiltDump, MemoryRangeAtTheTopOfTheAddressSpaceDoesNotWrap) {
    MinidumpBuilder builder;
    uint32_t dataRva = builder.append(std::vector<uint8_t>(0x100, 0));
    // Start plus size is 2^64, which is 0 in 64 bits, so comparing an address with that sum would
    // find nothing covered. The distance from the start still works: the last address gives 0xFF,
    // which is below 0x100.
    builder.addStream(minidump::Memory64ListStreamType, memory64List({{0xFFFFFFFFFFFFFF00ull, 0x100}}, dataRva, 1));
    minidump::MinidumpFile dump = parse(builder.build());
    EXPECT_TRUE(dump.coversAddress(0xFFFFFFFFFFFFFFFFull));
    EXPECT_TRUE(dump.coversAddress(0xFFFFFFFFFFFFFF00ull));
    EXPECT_FALSE(dump.coversAddress(0));
    EXPECT_FALSE(dump.coversAddress(0xFF));
}

TEST(BuiltDump, MalformedMemory64ListsAreFormatErrors) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        uint64_t dataRvaShift;  // added to the real data RVA
        uint64_t count;
        const char* expected;
    };
    // Several rows aim at arithmetic that wraps. A count of 2^63 times 16 bytes an entry is 0 in
    // 64 bits, and the sizes 0x10 and 0xFFFFFFFFFFFFFFF8 add up to 8, which would seem to fit. The
    // last row moves the RVA by exactly 2^32, so a reader that cut it to 32 bits would land on the
    // real data.
    const Case cases[] = {
        {"count far beyond the entries", {{0x1000, 0x10}}, 0, 0x8000000000000000ull, "claims"},
        {"count one beyond the entries", {{0x1000, 0x10}}, 0, 2, "claims"},
        {"ranges reaching past the end", {{0x1000, 0x10}, {0x2000, 0x11}}, 0x40, 2, "data of the 64-bit memory ranges"},
        {"sizes that wrap around", {{0x1000, 0x10}, {0x2000, 0xFFFFFFFFFFFFFFF8ull}}, 0, 2, "more bytes than the file"},
        {"data RVA beyond the end", {{0x1000, 0x10}}, 0x100000000ull, 1, "data of the 64-bit memory ranges"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MinidumpBuilder builder;
        uint32_t dataRva = builder.append(std::vector<uint8_t>(0x20, 0));
        builder.addStream(minidump::Memory64ListStreamType, memory64List(c.ranges, dataRva + c.dataRvaShift, c.count));
        EXPECT_NE(formatErrorOf(builder.build()).find(c.expected), std::string::npos) << formatErrorOf(builder.build());
    }
    MinidumpBuilder tooShort;
    // One byte less than the count and the RVA take together, 8 + 8.
    tooShort.addStream(minidump::Memory64ListStreamType, std::vector<uint8_t>(15, 0));
    EXPECT_NE(formatErrorOf(tooShort.build()).find("too short"), std::string::npos);
}

TEST(BuiltDump, ListsWithAlignmentPaddingAfterTheCountReadTheSame) {
    // Both layouts occur: the entries hold 64-bit fields, so a writer may put four bytes between
    // the 32-bit count and the first entry. For two threads the stream is then 4 + 4 + 2 * 48 =
    // 104 bytes long and not 100.
    for (bool padded : {false, true}) {
        SCOPED_TRACE(padded ? "padded" : "not padded");
        MinidumpBuilder builder;
        uint32_t stackRva = builder.append(std::vector<uint8_t>(0x40, 0));
        uint32_t nameRva = builder.appendString(u"C:\\app\\host.exe");
        Record threads;
        threads.u32(2);
        if (padded) threads.u32(0);
        std::vector<uint8_t> threadBytes = threads.bytes();
        for (uint32_t id : {101u, 202u}) {
            // The stack start depends on the id, so reading an entry four bytes off or mixing up
            // the two gives a wrong value. Both threads may share one stack block, since just the
            // addresses are checked.
            std::vector<uint8_t> entry = thread(id, 0x5000 * id, 0x20, stackRva).bytes();
            threadBytes.insert(threadBytes.end(), entry.begin(), entry.end());
        }
        builder.addStream(minidump::ThreadListStreamType, threadBytes);
        Record modules;
        modules.u32(1);
        if (padded) modules.u32(0);
        std::vector<uint8_t> moduleBytes = modules.bytes();
        std::vector<uint8_t> entry = module(0x140000000, 0x9000, nameRva).bytes();
        moduleBytes.insert(moduleBytes.end(), entry.begin(), entry.end());
        builder.addStream(minidump::ModuleListStreamType, moduleBytes);

        minidump::MinidumpFile dump = parse(builder.build());
        ASSERT_EQ(dump.threads.size(), 2u);
        EXPECT_EQ(dump.threads[0].threadId, 101u);
        EXPECT_EQ(dump.threads[1].threadId, 202u);
        EXPECT_EQ(dump.threads[1].stackStart, 0x5000u * 202);
        EXPECT_EQ(dump.threads[1].stackSize, 0x20u);
        ASSERT_EQ(dump.modules.size(), 1u);
        EXPECT_EQ(dump.modules[0].base, 0x140000000u);
        EXPECT_EQ(dump.modules[0].size, 0x9000u);
        EXPECT_EQ(dump.modules[0].name, L"C:\\app\\host.exe");
    }
}

TEST(BuiltDump, ModuleNamesKeepEveryUtf16Unit) {
    MinidumpBuilder builder;
    // Has characters of one UTF-16 unit and one that needs a surrogate pair, so a conversion that
    // handles units one by one would be caught.
    std::u16string name = u"C:\\\u00e9t\u00e9\\\U0001F600.dll";
    uint32_t nameRva = builder.appendString(name);
    Record modules;
    modules.u32(1);
    std::vector<uint8_t> bytes = modules.bytes();
    std::vector<uint8_t> entry = module(0x10000000, 0x1000, nameRva).bytes();
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    builder.addStream(minidump::ModuleListStreamType, bytes);
    minidump::MinidumpFile dump = parse(builder.build());
    ASSERT_EQ(dump.modules.size(), 1u);
    // Compares unit by unit: the pair stays two wide characters in the parsed name.
    EXPECT_EQ(dump.modules[0].name, std::wstring(name.begin(), name.end()));
    // In UTF-8 the pair has to be joined into one sequence of four bytes, while each accented
    // letter takes two.
    EXPECT_EQ(minidump::toUtf8(dump.modules[0].name), "C:\\\xc3\xa9t\xc3\xa9\\\xf0\x9f\x98\x80.dll");
}

TEST(BuiltDump, ModuleNameWithAnOddByteLengthIsAFormatError) {
    MinidumpBuilder builder;
    // The length in front of a name counts bytes. Three units, 6 bytes, are present for a length
    // of 5, so the name is refused for being odd and not for lack of data.
    uint32_t nameRva = builder.append(Record().u32(5).text(u"abc", 3).bytes());
    Record modules;
    modules.u32(1);
    std::vector<uint8_t> bytes = modules.bytes();
    std::vector<uint8_t> entry = module(0x10000000, 0x1000, nameRva).bytes();
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    builder.addStream(minidump::ModuleListStreamType, bytes);
    EXPECT_NE(formatErrorOf(builder.build()).find("odd length"), std::string::npos);
}

TEST(BuiltDump, ExceptionParametersUpToFifteen) {
    std::vector<uint64_t> fifteen;
    // Fifteen different values, 0x1000 to 0x100E, so that a lost or swapped parameter shows.
    for (uint64_t i = 0; i < 15; ++i) fifteen.push_back(0x1000 + i);
    MinidumpBuilder full;
    full.addStream(minidump::ExceptionStreamType, exceptionStream(7, 0xC0000005, 0x401000, fifteen, 15).bytes());
    minidump::MinidumpFile dump = parse(full.build());
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->threadId, 7u);
    EXPECT_EQ(dump.exception->code, 0xC0000005u);
    EXPECT_EQ(dump.exception->flags, 1u);
    EXPECT_EQ(dump.exception->address, 0x401000u);
    EXPECT_EQ(dump.exception->parameters, fifteen);

    MinidumpBuilder none;
    none.addStream(minidump::ExceptionStreamType, exceptionStream(7, 0x80000003, 0x401000, {}, 0).bytes());
    // The count decides: the 15 zero slots are in the stream but are not reported as parameters.
    EXPECT_TRUE(parse(none.build()).exception->parameters.empty());

    MinidumpBuilder tooMany;
    // One more than the record has slots for. The reader must refuse it and not cut it down to 15,
    // since a sixteenth value would come from the bytes behind the array.
    tooMany.addStream(minidump::ExceptionStreamType, exceptionStream(7, 0xC0000005, 0x401000, fifteen, 16).bytes());
    EXPECT_NE(formatErrorOf(tooMany.build()).find("16 parameters"), std::string::npos);
}

TEST(BuiltDump, AssertionTextsMayFillTheirWholeField) {
    // Fills its field with no terminator, so the reader has to stop at the field's end or it would
    // run on into the function name. The next text is one shorter and leaves room for the
    // terminator.
    std::u16string longest(128, u'x');
    std::u16string function(127, u'f');
    Record assertion;
    // The largest line number shows that it is read as unsigned.
    assertion.text(longest, 128).text(function, 128).text(u"", 128).u32(0xFFFFFFFF).u32(42);
    MinidumpBuilder builder;
    builder.addStream(minidump::AssertionStreamType, assertion.bytes());
    minidump::MinidumpFile dump = parse(builder.build());
    ASSERT_TRUE(dump.assertion.has_value());
    EXPECT_EQ(dump.assertion->expression, std::wstring(128, L'x'));
    EXPECT_EQ(dump.assertion->function, std::wstring(127, L'f'));
    EXPECT_EQ(dump.assertion->file, L"");
    EXPECT_EQ(dump.assertion->line, 0xFFFFFFFFu);
    EXPECT_EQ(dump.assertion->type, 42u);
}

TEST(BuiltDump, TheFirstStreamOfATypeCounts) {
    MinidumpBuilder builder;
    builder.addStream(minidump::ThreadIdsStreamType, Record().u32(3).u32(10).u32(20).bytes());
    // Every value differs from the first stream's, so a reader that took the later one or mixed
    // the two would fail.
    builder.addStream(minidump::ThreadIdsStreamType, Record().u32(1).u32(30).u32(40).bytes());
    builder.addStream(0xFFF0, std::vector<uint8_t>(8, 1));
    minidump::MinidumpFile dump = parse(builder.build());
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(dump.threadIds->validity, 3u);
    EXPECT_EQ(dump.threadIds->writerThreadId, 10u);
    EXPECT_EQ(dump.threadIds->requestingThreadId, 20u);
    // The repeated stream and the one of unknown type still count in the directory, although
    // neither one's content is used.
    EXPECT_EQ(dump.streams.size(), 3u);
    EXPECT_TRUE(dump.hasStream(0xFFF0));
}

TEST(BuiltDump, StreamTypeNames) {
    EXPECT_STREQ(minidump::streamTypeName(3), "ThreadListStream");
    EXPECT_STREQ(minidump::streamTypeName(9), "Memory64ListStream");
    EXPECT_STREQ(minidump::streamTypeName(24), "ThreadNamesStream");
    EXPECT_STREQ(minidump::streamTypeName(0x47670001), "ZefrThreadIdsStream");
    EXPECT_STREQ(minidump::streamTypeName(0x47670002), "ZefrAssertionStream");
    // An unknown type gives null and not a placeholder text, so a caller has to check before
    // printing it.
    EXPECT_EQ(minidump::streamTypeName(25), nullptr);
    EXPECT_EQ(minidump::streamTypeName(0xFFF0), nullptr);
}
