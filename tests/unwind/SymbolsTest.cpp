// Function names from hand-made images: the export table, the COFF symbol
// table, a stripped image's debug file found through its debug link, and the
// demangled form of the names; and which image files count as a module's.
#include <gtest/gtest.h>

#include <optional>

#include "ImageBuilder.h"
#include "tools/minidump/ModuleImages.h"

using namespace unwindtest;

namespace {

minidump::ModuleEntry moduleNamed(const wchar_t* name, uint32_t timeStamp = ImageTimeStamp) {
    minidump::ModuleEntry module{};
    module.base = ImageBase;
    module.size = ImageSize;
    module.name = name;
    module.timeDateStamp = timeStamp;
    return module;
}

const minidump::ImageSymbol* symbolAt(minidump::ModuleImages& images, const minidump::ModuleEntry& module,
                                      uint32_t rva) {
    return images.symbols(module).at(rva);
}

}  // namespace

TEST(ImageSymbols, ExportsNameTheirCodeAndForwardersAreLeftOut) {
    ImageBuilder builder;
    builder.code(0x1000, std::vector<uint8_t>(0x100, 0x90));
    builder.exportName("zefr_cleanup", 0x1010);
    builder.exportName("zefr_initializeApplication2", 0x1080);
    builder.exportForwarder("HeapAlloc", "NTDLL.RtlAllocateHeap");
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(builder.build());
    ASSERT_TRUE(image.has_value());
    std::vector<minidump::ImageSymbol> exports = image->exports();
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_EQ(exports[0].name, "zefr_cleanup");
    EXPECT_EQ(exports[0].rva, 0x1010u);
    EXPECT_EQ(exports[1].name, "zefr_initializeApplication2");

    minidump::ModuleImages images(minidump::ImageSearch{{}, false});
    minidump::ModuleEntry module = moduleNamed(L"C:\\app\\lib.dll");
    images.provide(module, std::move(*image));
    EXPECT_EQ(symbolAt(images, module, 0x1010)->name, "zefr_cleanup");
    EXPECT_EQ(symbolAt(images, module, 0x107F)->name, "zefr_cleanup");
    EXPECT_EQ(symbolAt(images, module, 0x1090)->name, "zefr_initializeApplication2");
    EXPECT_EQ(symbolAt(images, module, 0x1000), nullptr);
}

TEST(ImageSymbols, StrippedImageTakesItsNamesFromTheDebugFileItsLinkNames) {
    // The debug file keeps the symbol table; the image keeps the link and
    // the CRC of the debug file.
    ImageBuilder debug;
    debug.code(0x1000, std::vector<uint8_t>(0x100, 0x90));
    debug.coffSymbol("_ZN12_GLOBAL__N_15crashEv", 0x1020);
    debug.coffSymbol("wmain", 0x1040);
    debug.coffSymbol(".text", 0x1000, false);  // a section symbol, no function
    const std::vector<uint8_t> debugBytes = debug.build();
    const uint32_t crc = minidump::crc32(debugBytes.data(), debugBytes.size());

    struct Case {
        const char* name;
        uint32_t linkCrc;
        uint32_t imageTimeStamp;
        bool imageFound, named;
    };
    const Case cases[] = {
        {"matching image and debug file", crc, ImageTimeStamp, true, true},
        {"debug file of another build", crc ^ 1, ImageTimeStamp, true, false},
        {"image of another build", crc, ImageTimeStamp + 1, false, false},
    };
    for (const Case& c : cases) {
        ScratchFolder folder;
        ImageBuilder stripped;
        stripped.code(0x1000, std::vector<uint8_t>(0x100, 0x90));
        stripped.debugLink("app.exe.debug", c.linkCrc);
        stripped.timeStamp(c.imageTimeStamp);
        folder.write("app.exe", stripped.build());
        folder.write("app.exe.debug", debugBytes);

        // The dump recorded a path of another machine; the folder given has the files.
        minidump::ModuleImages images(minidump::ImageSearch{{folder.path()}, true});
        minidump::ModuleEntry module = moduleNamed(L"C:\\build\\APP.EXE");
        EXPECT_EQ(images.image(module) != nullptr, c.imageFound) << c.name;
        const minidump::ImageSymbol* symbol = symbolAt(images, module, 0x1030);
        EXPECT_EQ(symbol != nullptr, c.named) << c.name;
        if (!symbol || !c.named) continue;
        EXPECT_EQ(symbol->name, "_ZN12_GLOBAL__N_15crashEv") << c.name;
        EXPECT_EQ(symbolAt(images, module, 0x1040)->name, "wmain") << c.name;
        EXPECT_EQ(symbolAt(images, module, 0x1010), nullptr) << c.name;
    }
}

TEST(ImageSymbols, NamesAreDemangledWithoutTheirParameters) {
#ifdef _MSC_VER
    GTEST_SKIP() << "the C++ runtime of MSVC has no Itanium demangler";
#else
    const std::pair<const char*, const char*> cases[] = {
        {"_ZN12_GLOBAL__N_15crashEv", "(anonymous namespace)::crash"},
        {"_ZNK4ZEFR16ExceptionHandler5levelEv", "ZEFR::ExceptionHandler::level"},
        {"_ZN3FooclEi", "Foo::operator()"},
        {"_Z3maxIiET_S0_S0_", "int max<int>"},
        {"_ZN3Foo3barEv.cold", "Foo::bar [clone .cold]"},
        {"wmain", "wmain"},
        {"_Znot_a_name", "_Znot_a_name"},
    };
    for (const auto& c : cases) EXPECT_EQ(minidump::readableFunctionName(c.first), c.second) << c.first;
#endif
}
