// Function names from hand-made images: the export table, the COFF symbol
// table, a stripped image's debug file found through its debug link, and the
// demangled form of the names; and which image files count as a module's.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "ImageBuilder.h"
#include "tools/minidump/ModuleImages.h"

using namespace unwindtest;

namespace {

// Base, size and default time stamp equal those ImageBuilder writes, so a built image matches this
// entry unless a test changes one of them.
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
    // Fills 0x1000 to 0x10FF, so both exported addresses below lie inside .text.
    builder.code(0x1000, std::vector<uint8_t>(0x100, 0x90));
    builder.exportName("zefr_cleanup", 0x1010);
    builder.exportName("zefr_initializeApplication2", 0x1080);
    builder.exportForwarder("HeapAlloc", "NTDLL.RtlAllocateHeap");
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(builder.build());
    ASSERT_TRUE(image.has_value());
    std::vector<minidump::ImageSymbol> exports = image->exports();
    // Three exports went in; the forwarder has no code in this image and must not appear.
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_EQ(exports[0].name, "zefr_cleanup");
    EXPECT_EQ(exports[0].rva, 0x1010u);
    EXPECT_EQ(exports[1].name, "zefr_initializeApplication2");

    minidump::ModuleImages images(minidump::ImageSearch{{}, false, {}});
    minidump::ModuleEntry module = moduleNamed(L"C:\\app\\lib.dll");
    // Hands the parsed image over directly, so no file has to exist at the module's path. The
    // image is moved from and not used again.
    images.provide(module, std::move(*image));
    EXPECT_EQ(symbolAt(images, module, 0x1010)->name, "zefr_cleanup");
    // The last byte before the next export still belongs to the previous one, while 0x1000 lies
    // before the first export and has no name.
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
    // If this counted as a function, the lookup of 0x1010 below would find it instead of nothing.
    debug.coffSymbol(".text", 0x1000, false);  // a section symbol, no function
    const std::vector<uint8_t> debugBytes = debug.build();
    // The CRC covers the whole debug file, so it is computed on the finished bytes, before the
    // image that links to it is built.
    const uint32_t crc = minidump::crc32(debugBytes.data(), debugBytes.size());

    struct Case {
        const char* name;
        uint32_t linkCrc;
        uint32_t imageTimeStamp;
        bool imageFound, named;
    };
    // Each failing case spoils one thing. A CRC with one bit flipped leaves the image usable but
    // without names; a time stamp one too high rejects the image itself, and with it the link to
    // the debug file.
    const Case cases[] = {
        {"matching image and debug file", crc, ImageTimeStamp, true, true},
        {"debug file of another build", crc ^ 1, ImageTimeStamp, true, false},
        {"image of another build", crc, ImageTimeStamp + 1, false, false},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so the files of one case cannot serve the next.
        ScratchFolder folder;
        ImageBuilder stripped;
        stripped.code(0x1000, std::vector<uint8_t>(0x100, 0x90));
        stripped.debugLink("app.exe.debug", c.linkCrc);
        stripped.timeStamp(c.imageTimeStamp);
        folder.write("app.exe", stripped.build());
        folder.write("app.exe.debug", debugBytes);

        // The dump recorded a path of another machine; the folder given has the files.
        minidump::ModuleImages images(minidump::ImageSearch{{folder.path()}, true, {}});
        // The file written is app.exe, so the lookup has to take the last part of a backslash path
        // and ignore case, on Linux as well.
        minidump::ModuleEntry module = moduleNamed(L"C:\\build\\APP.EXE");
        EXPECT_EQ(images.image(module) != nullptr, c.imageFound) << c.name;
        // 0x1030 lies between the two functions, so the one starting at 0x1020 is expected.
        const minidump::ImageSymbol* symbol = symbolAt(images, module, 0x1030);
        EXPECT_EQ(symbol != nullptr, c.named) << c.name;
        // EXPECT_EQ does not stop the test, so a missing symbol must be caught before it is
        // dereferenced.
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
    // Parameters and a trailing const go, while a template function keeps its return type, which
    // its mangled name includes. A clone suffix such as .cold stays visible, and names that do not
    // demangle come back unchanged.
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

#ifdef ZEFR_PDB_SAMPLE_DIR
TEST(ImageSymbols, PdbThatClangWritesNamesTheFunctionsWhenItsGuidAndAgeMatch) {
    const std::string folderText = ZEFR_PDB_SAMPLE_DIR;
    const std::wstring folder(folderText.begin(), folderText.end());
    const std::wstring imagePath = folder + L"/pdb_sample.exe";
    std::optional<std::vector<uint8_t>> bytes = minidump::readWholeFile(imagePath);
    ASSERT_TRUE(bytes.has_value());
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(std::move(*bytes));
    ASSERT_TRUE(image.has_value());
    ASSERT_TRUE(image->codeView().has_value());
    // With no COFF functions and no exports, a name found further down cannot have come from the
    // image itself.
    EXPECT_TRUE(image->coffFunctions().empty()) << "the names must come from the PDB";
    EXPECT_TRUE(image->exports().empty());

    struct Case {
        const char* name;
        bool besideImage;    // found through the image's folder, else under a symbols folder
        uint8_t guidChange;  // XORed into the GUID's first byte
        uint32_t ageChange;
        bool named;
    };
    // Both ways of finding the PDB get one matching case and one mismatch, the GUID in one and the
    // age in the other.
    const Case cases[] = {
        {"beside the image", true, 0, 0, true},
        {"under a symbols folder", false, 0, 0, true},
        {"another GUID", true, 1, 0, false},
        {"another age", false, 0, 1, false},
    };
    for (const Case& c : cases) {
        // Time stamp and size come from the real image, so it matches in every case and just the
        // PDB's identity varies.
        minidump::ModuleEntry module = moduleNamed(imagePath.c_str(), image->timeDateStamp());
        module.size = image->sizeOfImage();
        module.codeView = image->codeView();
        module.codeView->guid[0] ^= c.guidChange;
        module.codeView->age += c.ageChange;
        minidump::ImageSearch search;
        // With recorded paths off, the image is provided by hand and the PDB has to be found
        // through the symbols folder.
        if (!c.besideImage) {
            search.useRecordedPaths = false;
            search.symbolDirectories = {folder};
        }
        minidump::ModuleImages images(search);
        // Passes the image without moving it, because later cases read it again.
        if (!c.besideImage) images.provide(module, *image);
        // A PDB that does not match must cost the names, not the image.
        ASSERT_NE(images.image(module), nullptr) << c.name;
        std::vector<std::string> names;
        for (const minidump::ImageSymbol& symbol : images.symbols(module).all()) {
            names.push_back(minidump::readableFunctionName(symbol.name));
            EXPECT_TRUE(image->isCode(symbol.rva)) << c.name << ": " << symbol.name;
        }
        // Exactly one is asked for, so a function listed twice fails as well.
        for (const char* expected : {"pdbsample::leafValue", "pdbsample::callerValue", "sampleEntry"})
            EXPECT_EQ(std::count(names.begin(), names.end(), expected), c.named ? 1 : 0) << c.name << ": " << expected;
    }
}
#endif

#ifndef _WIN32
TEST(ImageSymbols, RecordedPathsThatAreNoRegularFilesAreNotOpened) {
    // A dump names the paths; a pipe among them would block the reader at
    // its opening, a device could be read for ever.
    ScratchFolder folder;
    const std::string fifo = minidump::toUtf8(folder.path()) + "/app.exe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The three paths are a pipe, a device and a folder: each exists, but none is a regular file.
    for (const std::wstring& path :
         {std::wstring(fifo.begin(), fifo.end()), std::wstring(L"/dev/zero"), folder.path()}) {
        // The default search follows the recorded path, which is what this test needs.
        minidump::ModuleImages images;
        minidump::ModuleEntry module = moduleNamed(path.c_str());
        EXPECT_EQ(images.image(module), nullptr) << minidump::toUtf8(path);
    }
    // The pipe was not made through write(), so the folder's destructor does not know it and could
    // not remove a folder that still holds it.
    unlink(fifo.c_str());
}
#endif
