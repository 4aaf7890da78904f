// Names bounded by the function that holds the address: a name counts only
// inside its function as the image's function table (or the symbol's size)
// gives it, so that an address in a function without a name of its own
// reads as module+offset and not as the nearest name below it plus a large
// offset. Hand-made images, and the fixture's PDBs as GNU ld and lld write them.
#include <gtest/gtest.h>

#include <optional>

#include "ImageBuilder.h"
#include "SymbolTestSupport.h"
#include "tools/minidump/ModuleImages.h"

using namespace unwindtest;

namespace {

minidump::ModuleEntry moduleOf(const std::wstring& name, uint32_t timeStamp, uint32_t size) {
    minidump::ModuleEntry module{};
    module.base = ImageBase;
    module.size = size;
    module.name = name;
    module.timeDateStamp = timeStamp;
    return module;
}

std::string nameAt(minidump::ModuleImages& images, const minidump::ModuleEntry& module, uint32_t rva) {
    const minidump::ImageSymbol* symbol = images.symbols(module).at(rva);
    return symbol ? symbol->name : std::string("(none)");
}

// An image with names from its export table only, as a DLL whose debug
// files are not at hand: two named functions, one of them a leaf with no
// entry in the function table, and a large function without a name.
constexpr uint32_t NamedFunction = 0x1000, NamedFunctionEnd = 0x1040;
constexpr uint32_t NamedLeaf = 0x1050;  // no entry: a leaf
constexpr uint32_t UnnamedFunction = 0x1100, UnnamedFunctionEnd = 0x1300;
constexpr uint32_t ApartPart = 0x1300, ApartPartEnd = 0x1340;  // a part of NamedFunction placed apart

std::vector<uint8_t> exportsOnlyImage() {
    ImageBuilder builder;
    builder.code(0x1000, std::vector<uint8_t>(0x400, 0x90));
    const uint32_t leafInfo = builder.unwindInfo(unwind({}));
    builder.function(NamedFunction, NamedFunctionEnd, leafInfo);
    builder.function(UnnamedFunction, UnnamedFunctionEnd, leafInfo);
    UnwindInfo chained = unwind({});
    chained.chained = true;
    chained.parent = {NamedFunction, NamedFunctionEnd, leafInfo};
    builder.function(ApartPart, ApartPartEnd, builder.unwindInfo(chained));
    builder.exportName("zefr_namedFunction", NamedFunction);
    builder.exportName("zefr_namedLeaf", NamedLeaf);
    return builder.build();
}

}  // namespace

TEST(SymbolBounds, ExportsNameOnlyTheFunctionsThatHoldTheAddress) {
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(exportsOnlyImage());
    ASSERT_TRUE(image.has_value());
    minidump::ImageSearch search;
    search.useRecordedPaths = false;
    minidump::ModuleImages images(search);
    const minidump::ModuleEntry module = moduleOf(L"C:\\app\\lib.dll", ImageTimeStamp, ImageSize);
    images.provide(module, std::move(*image));
    struct Case {
        const char* what;
        uint32_t rva;
        const char* name;
    };
    const Case cases[] = {
        {"inside the named function", NamedFunction + 0x10, "zefr_namedFunction"},
        {"the named function's last byte", NamedFunctionEnd - 1, "zefr_namedFunction"},
        {"the padding after the named function", NamedFunctionEnd + 4, "(none)"},
        {"a leaf without an entry, before the next function", NamedLeaf + 0x20, "zefr_namedLeaf"},
        {"a function without a name (the nearest name lies below it)", UnnamedFunction + 0x100, "(none)"},
        {"the start of the function without a name", UnnamedFunction, "(none)"},
        {"a part of the named function placed apart from it", ApartPart + 0x10, "zefr_namedFunction"},
        {"past every function", ApartPartEnd + 0x20, "(none)"},
    };
    for (const Case& c : cases) EXPECT_EQ(nameAt(images, module, c.rva), c.name) << c.what;
}

TEST(SymbolBounds, ASizedNameEndsWithItsSize) {
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(exportsOnlyImage());
    ASSERT_TRUE(image.has_value());
    minidump::SymbolTable table;
    table.addSized({{UnnamedFunction, 0x80, "procedureWithSize"}});
    table.add({{NamedFunction, "zefr_namedFunction"}});
    table.bound(*image);
    const minidump::ImageSymbol* inside = table.at(UnnamedFunction + 0x7F);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->name, "procedureWithSize");
    // Still inside the function table's entry, but past the procedure's size.
    EXPECT_EQ(table.at(UnnamedFunction + 0x80), nullptr);
}

TEST(SymbolBounds, ACodeSymbolOfAnyTypeNamesItsLeaf) {
    // ___chkstk_ms, written in assembly, is a COFF symbol of type 0 with no
    // entry in the function table; a large stack frame's probe faults in it.
    constexpr uint32_t Typed = 0x1000, TypedEnd = 0x1080, Probe = 0x1100;
    ImageBuilder builder;
    builder.code(0x1000, std::vector<uint8_t>(0x200, 0x90));
    builder.function(Typed, TypedEnd, builder.unwindInfo(unwind({})));
    builder.coffSymbol(".text", 0x1000, false);  // the assembler's section symbol, at the same address
    builder.coffSymbol("_ZN4host10largeFrameEv", Typed);
    builder.coffSymbol("___chkstk_ms", Probe, false);
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(builder.build());
    ASSERT_TRUE(image.has_value());
    minidump::ImageSearch search;
    search.useRecordedPaths = false;
    minidump::ModuleImages images(search);
    const minidump::ModuleEntry module = moduleOf(L"C:\\app\\host.exe", ImageTimeStamp, ImageSize);
    images.provide(module, std::move(*image));
    EXPECT_EQ(nameAt(images, module, Probe + 0x30), "___chkstk_ms");
    EXPECT_EQ(nameAt(images, module, Typed + 0x10), "_ZN4host10largeFrameEv");
}

#ifdef ZEFR_SYMBOL_FIXTURES_GCC
namespace {

// The RVA of a function among the COFF symbols of an unstripped image.
uint32_t functionRva(const minidump::PeImage& image, const std::string& name) {
    for (const minidump::ImageSymbol& symbol : image.coffFunctions())
        if (symbol.name == name) return symbol.rva;
    return 0;
}

}  // namespace

TEST(SymbolBounds, GnuLdPdbNamesNoStaticFunctionAfterAnExternalOne) {
    // GNU ld's PDB has the public symbols alone; the static function that
    // follows an external one has no name there. Its address was read as
    // the external function's name plus an offset.
    std::optional<minidump::PeImage> unstripped =
        minidump::PeImage::parse(symboltest::readBytes(symboltest::fixture(L"gnu-pdb/unstripped/symbol_fixture.exe")));
    std::optional<minidump::PeImage> image =
        minidump::PeImage::parse(symboltest::readBytes(symboltest::fixture(L"gnu-pdb/symbol_fixture.exe")));
    ASSERT_TRUE(unstripped && image && image->codeView());
    ASSERT_TRUE(image->coffFunctions().empty()) << "the names must come from the PDB";
    const uint32_t external = functionRva(*unstripped, "_ZN13symbolfixture16externalFunctionEi");
    const uint32_t staticFunction = functionRva(*unstripped, "_ZN13symbolfixtureL14staticFunctionEi");
    ASSERT_NE(external, 0u);
    ASSERT_GT(staticFunction, external);

    minidump::ImageSearch search;
    search.useRecordedPaths = false;
    search.moduleDirectories = {symboltest::fixture(L"gnu-pdb")};
    search.symbolDirectories = {symboltest::fixture(L"gnu-pdb")};
    minidump::ModuleImages images(search);
    minidump::ModuleEntry module =
        moduleOf(L"C:\\build\\symbol_fixture.exe", image->timeDateStamp(), image->sizeOfImage());
    module.codeView = image->codeView();
    ASSERT_NE(images.image(module), nullptr);
    EXPECT_EQ(nameAt(images, module, external + 2), "_ZN13symbolfixture16externalFunctionEi");
    EXPECT_EQ(nameAt(images, module, staticFunction + 2), "(none)");
    EXPECT_STREQ(images.sources(module).namesKind, "PDB publics");
}
#endif

#ifdef ZEFR_SYMBOL_FIXTURES_CLANG
TEST(SymbolBounds, LldPdbNamesTheStaticFunctionByItsProcedure) {
    // lld's PDB has the modules' procedures, static ones too, with their sizes.
    std::optional<minidump::PeImage> image =
        minidump::PeImage::parse(symboltest::readBytes(symboltest::fixture(L"clang/symbol_fixture.exe")));
    ASSERT_TRUE(image && image->codeView());
    minidump::ImageSearch search;
    search.useRecordedPaths = false;
    search.moduleDirectories = {symboltest::fixture(L"clang")};
    minidump::ModuleImages images(search);
    minidump::ModuleEntry module =
        moduleOf(L"C:\\build\\symbol_fixture.exe", image->timeDateStamp(), image->sizeOfImage());
    module.codeView = image->codeView();
    const minidump::SymbolTable& symbols = images.symbols(module);
    uint32_t staticFunction = 0;
    for (const minidump::ImageSymbol& symbol : symbols.all())
        if (symbol.name == "symbolfixture::staticFunction") staticFunction = symbol.rva;
    ASSERT_NE(staticFunction, 0u) << "the static function has no procedure name";
    EXPECT_EQ(nameAt(images, module, staticFunction + 1), "symbolfixture::staticFunction");
    EXPECT_STREQ(images.sources(module).namesKind, "PDB procedures and publics");
}
#endif
