// File and line of the fixture's code, from DWARF in the image, from its
// .debug file and from lld's PDB; the inlined call as a frame of its own
// where the build reads inlined calls (natively, through LLVM); and the
// reader's own line-table readers against LLVM's, address by address.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "SymbolTestSupport.h"
#include "tools/minidump/DebugInformation.h"
#include "tools/minidump/ModuleImages.h"

namespace {

constexpr uint64_t FixtureBase = 0x140000000;

struct FixtureModule {
    std::optional<minidump::PeImage> image;
    minidump::ModuleEntry module{};
    std::unique_ptr<minidump::ModuleImages> images;
};

// The fixture image in a folder, found there by a module of another machine's path.
std::unique_ptr<FixtureModule> openFixture(const std::wstring& folder) {
    auto fixture = std::make_unique<FixtureModule>();
    fixture->image =
        minidump::PeImage::parse(symboltest::readBytes(symboltest::fixture(folder + L"/symbol_fixture.exe")));
    if (!fixture->image) return fixture;
    fixture->module.base = FixtureBase;
    fixture->module.size = fixture->image->sizeOfImage();
    fixture->module.timeDateStamp = fixture->image->timeDateStamp();
    fixture->module.name = L"C:\\build\\symbol_fixture.exe";
    fixture->module.codeView = fixture->image->codeView();
    minidump::ImageSearch search;
    search.useRecordedPaths = false;
    search.moduleDirectories = {symboltest::fixture(folder)};
    fixture->images = std::make_unique<minidump::ModuleImages>(search);
    return fixture;
}

// The code range of a function, by its readable name: the addresses its name holds.
std::pair<uint32_t, uint32_t> functionRange(FixtureModule& fixture, const std::string& name) {
    const minidump::SymbolTable& symbols = fixture.images->symbols(fixture.module);
    for (const minidump::ImageSymbol& symbol : symbols.all()) {
        if (minidump::readableFunctionName(symbol.name) != name) continue;
        uint32_t end = symbol.rva;
        while (symbols.at(end) == &symbol) ++end;
        return {symbol.rva, end};
    }
    return {0, 0};
}

uint32_t markedLine(const char* mark) {
    return symboltest::lineHolding(symboltest::sourceFile(L"tests/minidump/SymbolFixture.cpp"),
                                   std::string("line:") + mark);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string describe(const std::vector<minidump::SourceFrame>& frames) {
    std::string text;
    for (const minidump::SourceFrame& frame : frames)
        text += "  " + (frame.function.empty() ? std::string("?") : frame.function) + " at " + frame.file + ":" +
                std::to_string(frame.line) + "\n";
    return text;
}

struct Variant {
    const wchar_t* folder;
    const char* what;
    bool pdb;
};

std::vector<Variant> variants() {
    std::vector<Variant> list;
#ifdef ZEFR_SYMBOL_FIXTURES_GCC
    list.push_back({L"gcc", "GCC, DWARF in the image", false});
    list.push_back({L"gcc-split", "GCC, DWARF in the .debug file its debug link names", false});
#endif
#ifdef ZEFR_SYMBOL_FIXTURES_CLANG
    list.push_back({L"clang", "clang and lld, a full PDB", true});
#endif
    return list;
}

}  // namespace

TEST(SourceLines, EachFunctionsLinesAreThoseOfItsSource) {
    const std::vector<Variant> list = variants();
    if (list.empty()) GTEST_SKIP() << "no MinGW GCC nor clang with lld to build the fixtures";
    const std::pair<const char*, const char*> functions[] = {
        {"symbolfixture::externalFunction", "external-function"},
        {"symbolfixture::staticFunction", "static-function"},
    };
    for (const Variant& variant : list) {
        SCOPED_TRACE(variant.what);
        std::unique_ptr<FixtureModule> fixture = openFixture(variant.folder);
        ASSERT_TRUE(fixture->image.has_value());
        for (const auto& [name, mark] : functions) {
            const auto [begin, end] = functionRange(*fixture, name);
            ASSERT_LT(begin, end) << name << " not found";
            std::set<uint32_t> lines;
            for (uint32_t rva = begin; rva < end; ++rva) {
                const std::vector<minidump::SourceFrame> frames = fixture->images->sourceFrames(fixture->module, rva);
                ASSERT_FALSE(frames.empty()) << name << "+" << (rva - begin) << " has no line";
                EXPECT_TRUE(endsWith(frames.back().file, "SymbolFixture.cpp")) << describe(frames);
                lines.insert(frames.back().line);
            }
            EXPECT_EQ(lines.count(markedLine(mark)), 1u) << name << ": no address of line " << markedLine(mark);
        }
        EXPECT_FALSE(minidump::toUtf8(fixture->images->sources(fixture->module).lines).empty());
    }
}

TEST(SourceLines, AnInlinedCallIsAFrameOfItsOwnWhereTheBuildReadsThem) {
    const std::vector<Variant> list = variants();
    if (list.empty()) GTEST_SKIP() << "no MinGW GCC nor clang with lld to build the fixtures";
    const uint32_t store = markedLine("inlined-store"), call = markedLine("inlined-call");
    ASSERT_NE(store, 0u);
    for (const Variant& variant : list) {
        SCOPED_TRACE(variant.what);
        std::unique_ptr<FixtureModule> fixture = openFixture(variant.folder);
        ASSERT_TRUE(fixture->image.has_value());
        const auto [begin, end] = functionRange(*fixture, "symbolfixture::callerOfInlined");
        ASSERT_LT(begin, end);
        bool found = false;
        std::string seen;
        for (uint32_t rva = begin; rva < end && !found; ++rva) {
            const std::vector<minidump::SourceFrame> frames = fixture->images->sourceFrames(fixture->module, rva);
            seen += describe(frames);
            if (minidump::readsDebugInformationWithLlvm()) {
                // The inlined function's line, then its caller, at the call
                // where the debug information records it: DWARF does, the
                // line tables of clang's PDB leave the inlined code out.
                found = frames.size() == 2 && frames[0].function == "symbolfixture::inlinedStore" &&
                        frames[0].line == store && frames[1].function == "symbolfixture::callerOfInlined" &&
                        frames[1].line == (variant.pdb ? 0 : call);
            } else {
                // One frame at most: DWARF's line table has the inlined
                // code's own line, a PDB from clang has none for it.
                found = variant.pdb ? frames.empty() : frames.size() == 1 && frames[0].line == store;
            }
        }
        EXPECT_TRUE(found) << "frames seen in callerOfInlined (lines " << store << " and " << call << "):\n" << seen;
    }
}

#ifdef ZEFR_SYMBOL_TESTS_WITH_LLVM
TEST(SourceLines, TheDwarfLineTableReaderAgreesWithLlvm) {
    // The reader of the Windows build against LLVM's, address by address.
    ASSERT_TRUE(minidump::readsDebugInformationWithLlvm());
    std::vector<const wchar_t*> files;
#ifdef ZEFR_SYMBOL_FIXTURES_GCC
    files = {L"gcc/symbol_fixture.exe", L"gcc-crt/symbol_fixture.exe"};  // the second with the C runtime's units
#endif
    if (files.empty()) GTEST_SKIP() << "no MinGW GCC to build the fixtures";
    for (const wchar_t* file : files) {
        SCOPED_TRACE(minidump::toUtf8(file));
        std::optional<minidump::PeImage> image =
            minidump::PeImage::parse(symboltest::readBytes(symboltest::fixture(file)));
        ASSERT_TRUE(image.has_value());
        std::optional<minidump::DwarfSections> sections = minidump::dwarfSectionsOf(*image);
        ASSERT_TRUE(sections.has_value());
        std::unique_ptr<minidump::DebugInformation> ours = minidump::openDwarfLineTable(*sections);
        std::unique_ptr<minidump::DebugInformation> llvm = minidump::openDwarfWithLlvm(*sections);
        ASSERT_TRUE(ours && llvm);
        size_t compared = 0;
        for (const minidump::ImageSection& section : image->sections()) {
            if (!image->isCode(section.virtualAddress)) continue;
            for (uint32_t rva = section.virtualAddress; rva < section.virtualAddress + section.virtualSize; ++rva) {
                const std::vector<minidump::SourceFrame> theirs = llvm->framesAt(rva);
                if (theirs.empty()) continue;  // no unit of .debug_info covers it
                // The line table gives the innermost frame's line.
                const std::vector<minidump::SourceFrame> mine = ours->framesAt(rva);
                ASSERT_EQ(mine.size(), 1u) << "at 0x" << std::hex << rva << "\n" << describe(theirs);
                EXPECT_EQ(mine[0].file, theirs.front().file) << "at 0x" << std::hex << rva;
                EXPECT_EQ(mine[0].line, theirs.front().line) << "at 0x" << std::hex << rva;
                EXPECT_EQ(mine[0].column, theirs.front().column) << "at 0x" << std::hex << rva;
                ++compared;
            }
        }
        EXPECT_GT(compared, 100u);
    }
}
#endif
