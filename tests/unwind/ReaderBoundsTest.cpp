// What a crafted image or dump can make the reader do: images of a few
// kilobytes whose headers claim tables of gigabytes, a sparse file of
// gigabytes named as a module, module names that share their bytes. Each
// ends with the image rejected or used as far as its file holds it, having
// read little of it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "CraftedInputs.h"
#include "ImageBuilder.h"
#include "tests/support/MinidumpBuilder.h"
#include "tools/minidump/ByteSource.h"
#include "tools/minidump/ModuleImages.h"
#include "tools/minidump/PeImage.h"
#include "tools/minidump/StackWalk.h"

using namespace unwindtest;

namespace {

// What one crafted image gives and what reading all of it cost.
struct ImageReading {
    size_t exports = 0, coffFunctions = 0, listedFunctions = 0;
    bool functionAtCode = false, codeView = false;
    uint64_t fetched = 0;
};

ImageReading readEverything(const minidump::PeImage& image) {
    ImageReading reading;
    reading.exports = image.exports().size();
    reading.coffFunctions = image.coffFunctions().size();
    reading.listedFunctions = image.functions().size();
    reading.functionAtCode = image.functionAt(CraftedCodeRva + 0x10).has_value();
    reading.codeView = image.codeView().has_value();
    reading.fetched = image.bytesFetched();
    return reading;
}

std::wstring inFolder(const ScratchFolder& folder, const char* name) {
    return folder.path() + L"/" + std::wstring(name, name + std::char_traits<char>::length(name));
}

}  // namespace

TEST(ReaderBounds, CraftedTablesInTheZeroFilledPartOfASectionHoldNoEntries) {
    // Every table lies beyond the section's file data: the reader takes no
    // entry from it and reads no more than the file's few blocks, where it
    // once read gigabytes of zeros or ran out of memory.
    for (const CraftedCase& crafted : CraftedCases) {
        ScratchFolder folder;
        folder.write("crafted.exe", craftedImage(crafted.kind));
        const std::wstring path = inFolder(folder, "crafted.exe");
        std::optional<minidump::PeImage> image =
            minidump::PeImage::openMatching(path, craftedSizeOfImage(crafted.kind), CraftedTimeStamp);
        ASSERT_TRUE(image.has_value()) << crafted.name;
        const ImageReading reading = readEverything(*image);
        EXPECT_EQ(reading.exports, 0u) << crafted.name;
        EXPECT_EQ(reading.coffFunctions, 0u) << crafted.name;
        EXPECT_EQ(reading.listedFunctions, 0u) << crafted.name;
        EXPECT_FALSE(reading.functionAtCode) << crafted.name;
        EXPECT_FALSE(reading.codeView) << crafted.name;
        EXPECT_LE(reading.fetched, 64u * 1024) << crafted.name;

        // The same image in memory, as the fuzz targets and the tests hand it over.
        std::optional<minidump::PeImage> inMemory = minidump::PeImage::parse(craftedImage(crafted.kind));
        ASSERT_TRUE(inMemory.has_value()) << crafted.name;
        EXPECT_EQ(inMemory->exports().size(), 0u) << crafted.name;
        EXPECT_FALSE(inMemory->functionAt(CraftedCodeRva + 0x10).has_value()) << crafted.name;
    }
}

TEST(ReaderBounds, WalkThroughACraftedModuleEndsAndNamesItFromWhatItsFileHolds) {
    // The dump names the crafted image at the path it lies at; the walk and
    // the names go through it as the report does.
    for (const CraftedCase& crafted : CraftedCases) {
        ScratchFolder folder;
        folder.write("crafted.exe", craftedImage(crafted.kind));
        const std::wstring image = inFolder(folder, "crafted.exe");
        const std::vector<uint8_t> bytes =
            dumpNamingModule(minidump::toUtf8(image), craftedSizeOfImage(crafted.kind), CraftedTimeStamp);
        const minidump::MinidumpFile dump = minidump::parseMinidump(bytes.data(), bytes.size());
        ASSERT_TRUE(dump.exception && dump.exception->context) << crafted.name;
        minidump::ModuleImages images;
        ASSERT_NE(images.image(dump.modules[0]), nullptr) << crafted.name << ": the image at the recorded path";
        const minidump::DumpMemory memory(dump);
        const std::vector<minidump::Frame> frames =
            minidump::walkStack(dump, memory, images, &dump.threads[0], *dump.exception->context);
        EXPECT_GE(frames.size(), 2u) << crafted.name;
        EXPECT_LE(frames.size(), minidump::MaximumFrames) << crafted.name;
        EXPECT_TRUE(images.symbols(dump.modules[0]).empty()) << crafted.name;
    }
}

TEST(ReaderBounds, SparseFileOfGigabytesNamedAsAModuleIsJudgedByItsHeaders) {
    struct Case {
        const char* name;
        std::vector<uint8_t> head;
        uint32_t moduleSize;
        bool taken;
        uint64_t mostFetched;
    };
    const Case cases[] = {
        // Zeros: no image, known from its first block.
        {"zeros", {}, 0x10000, false, 4096},
        // An image's headers that do not match the module's size.
        {"another size", sparseImageHeaders(SparseSizeOfImage, static_cast<uint32_t>(SparseFileSize - 0x1000)),
         SparseSizeOfImage - 0x1000, false, 4096},
        // Headers that match, then gigabytes of zeros: used as far as they
        // go, the symbol table's records and the listed functions being the
        // largest reads.
        {"matching headers", sparseImageHeaders(SparseSizeOfImage, static_cast<uint32_t>(SparseFileSize - 0x1000)),
         SparseSizeOfImage, true,
         minidump::MaximumCoffSymbols * 18 + minidump::MaximumListedFunctions * 12 + (uint64_t(1) << 20)},
    };
    for (const Case& c : cases) {
        ScratchFolder folder;
        folder.write("sparse.exe", {});
        const std::wstring path = inFolder(folder, "sparse.exe");
        ASSERT_TRUE(writeSparseFile(path, c.head, SparseFileSize)) << c.name;
        std::shared_ptr<const minidump::ByteSource> file = minidump::openFileBytes(path);
        ASSERT_TRUE(file) << c.name;
        EXPECT_EQ(file->size(), SparseFileSize) << c.name;

        std::optional<minidump::PeImage> image = minidump::PeImage::openMatching(path, c.moduleSize, CraftedTimeStamp);
        EXPECT_EQ(image.has_value(), c.taken) << c.name;
        if (!image) {
            // What deciding cost, through a source of our own.
            std::optional<minidump::PeImage> parsed = minidump::PeImage::parse(file);
            if (parsed) {
                EXPECT_NE(parsed->sizeOfImage(), c.moduleSize) << c.name;
            }
            EXPECT_LE(file->bytesFetched(), c.mostFetched) << c.name;
            continue;
        }
        const ImageReading reading = readEverything(*image);
        EXPECT_EQ(reading.exports + reading.coffFunctions + reading.listedFunctions, 0u) << c.name;
        EXPECT_LE(reading.fetched, c.mostFetched) << c.name;
    }
}

TEST(ReaderBounds, ModuleNamesThatShareTheirBytesAreACorruptList) {
    // Two thousand modules whose names are one text of 32 KiB: a file of
    // 250 KiB that would hold 64 MiB of names.
    zefr_test::MinidumpBuilder builder;
    const uint32_t nameRva = builder.appendString(std::u16string(16384, u'x'));
    struct Case {
        const char* name;
        uint32_t modules;
        bool shared;
        bool parses;
    };
    const Case cases[] = {
        {"names of their own", 8, false, true},
        {"one name for many", 2000, true, false},
    };
    for (const Case& c : cases) {
        zefr_test::MinidumpBuilder dump = builder;
        zefr_test::Record list;
        list.u32(c.modules);
        for (uint32_t i = 0; i < c.modules; ++i) {
            const uint32_t name =
                c.shared ? nameRva : dump.appendString(u"C:\\app\\module" + std::u16string(1, u'a' + i));
            list.u64(0x10000000 + 0x100000 * uint64_t(i)).u32(0x1000).u32(0).u32(0).u32(name).zeros(52 + 32);
        }
        dump.addStream(4, list.bytes());
        const std::vector<uint8_t> bytes = dump.build();
        if (c.parses) {
            minidump::MinidumpFile parsed = minidump::parseMinidump(bytes.data(), bytes.size());
            EXPECT_EQ(parsed.modules.size(), c.modules) << c.name;
        } else {
            EXPECT_THROW(minidump::parseMinidump(bytes.data(), bytes.size()), minidump::FormatError) << c.name;
        }
    }
}

TEST(ReaderBounds, ModuleLookupFindsEachModuleAmongManyAndOverlapsGoToTheFirst) {
    minidump::MinidumpFile dump;
    // Listed out of order, one empty, one inside another.
    const uint64_t bases[] = {0x30000, 0x10000, 0x50000, 0x20000, 0x18000};
    const uint32_t sizes[] = {0x1000, 0x10000, 0x8000, 0x0, 0x1000};
    for (size_t i = 0; i < 5; ++i) {
        minidump::ModuleEntry module{};
        module.base = bases[i];
        module.size = sizes[i];
        dump.modules.push_back(module);
    }
    const std::pair<uint64_t, int> lookups[] = {
        {0xFFFF, -1}, {0x10000, 1},  {0x17FFF, 1}, {0x18000, 1}, {0x1FFFF, 1},  {0x20000, -1},
        {0x30FFF, 0}, {0x31000, -1}, {0x50000, 2}, {0x57FFF, 2}, {0x58000, -1}, {UINT64_MAX, -1},
    };
    for (const auto& lookup : lookups) {
        const minidump::ModuleEntry* found = dump.moduleAt(lookup.first);
        const minidump::ModuleEntry* expected = lookup.second < 0 ? nullptr : &dump.modules[size_t(lookup.second)];
        EXPECT_EQ(found, expected) << std::hex << lookup.first;
    }
    // A module added later is found too.
    minidump::ModuleEntry late{};
    late.base = 0x90000;
    late.size = 0x1000;
    dump.modules.push_back(late);
    EXPECT_EQ(dump.moduleAt(0x90800), &dump.modules.back());
}

TEST(ReaderBounds, ThreadsThatShareOneStackCannotMultiplyTheWalks) {
    // Five thousand thread entries of 48 bytes each that all name one stack
    // of 64 KiB and one context: a file of a quarter of a megabyte that asks
    // for five thousand walks of 256 frames through a module without its
    // image, where every word of the stack passes for a return address.
    zefr_test::MinidumpBuilder builder;
    zefr_test::Record stack;
    for (int i = 0; i < 8192; ++i) stack.u64(0x140001000 + 8 * (i % 512));
    const uint32_t stackRva = builder.append(stack.bytes());
    zefr_test::Record context;
    context.zeros(48).u32(0x10001F).zeros(1232 - 52);
    std::vector<uint8_t> contextBytes = context.bytes();
    for (int i = 0; i < 8; ++i) contextBytes[120 + 4 * 8 + i] = static_cast<uint8_t>(uint64_t(0x300000) >> (8 * i));
    for (int i = 0; i < 8; ++i) contextBytes[248 + i] = static_cast<uint8_t>(uint64_t(0x140001010) >> (8 * i));
    const uint32_t contextRva = builder.append(contextBytes);
    const uint32_t threadCount = 5000;
    zefr_test::Record threads;
    threads.u32(threadCount);
    for (uint32_t i = 0; i < threadCount; ++i)
        threads.u32(i + 1)
            .zeros(12)
            .u64(0)
            .u64(0x300000)
            .u32(static_cast<uint32_t>(stack.bytes().size()))
            .u32(stackRva)
            .u32(1232)
            .u32(contextRva);
    builder.addStream(3, threads.bytes());
    const uint32_t name = builder.appendString(u"C:\\app\\app.exe");
    zefr_test::Record modules;
    modules.u32(1).u64(0x140000000).u32(0x10000).u32(0).u32(0).u32(name).zeros(52 + 32);
    builder.addStream(4, modules.bytes());
    const std::vector<uint8_t> bytes = builder.build();
    const minidump::MinidumpFile dump = minidump::parseMinidump(bytes.data(), bytes.size());
    ASSERT_EQ(dump.threads.size(), threadCount);

    // Walked as the report walks every thread: one budget for the dump.
    minidump::ModuleImages images(minidump::ImageSearch{{}, false, {}});
    const minidump::DumpMemory memory(dump);
    minidump::WalkBudget budget(dump);
    uint64_t frames = 0;
    for (const minidump::ThreadEntry& thread : dump.threads)
        frames += minidump::walkStack(dump, memory, images, &thread, *thread.context, minidump::MaximumFrames, &budget)
                      .size();
    EXPECT_TRUE(budget.spent());
    const uint64_t units = 2 * (dump.fileSize / 8) + (uint64_t(1) << 20);
    EXPECT_LE(frames, units / minidump::WalkBudget::FrameCost);
    // The first walks went their whole way before it ran out.
    minidump::WalkBudget fresh(dump);
    EXPECT_EQ(minidump::walkStack(dump, memory, images, &dump.threads[0], *dump.threads[0].context,
                                  minidump::MaximumFrames, &fresh)
                  .size(),
              minidump::MaximumFrames);
}
