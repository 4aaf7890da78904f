// Symbol paths and stores: the elements of a symbol path, the keys files are
// stored under, a store that zefr-symstore fills and the reader finds through
// _NT_SYMBOL_PATH, an HTTP store on the loopback with its cache, and what the
// reader does not fetch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "SymbolTestSupport.h"
#include "tools/minidump/HttpFetch.h"
#include "tools/minidump/ModuleImages.h"
#include "tools/minidump/SymbolStore.h"

using minidump::SymbolPathElement;

namespace {

using Kind = SymbolPathElement::Kind;

// Flattens a parsed path into one string, so that a table of cases can compare kind, folder,
// stores and order at once. Each element ends in "; ", and a path without elements gives an empty
// string. A list of stores keeps its places in brackets and leaves the folder blank, hence "stores
// [C:\cache][...]; ".
std::string describe(const minidump::SymbolPath& path) {
    std::string text;
    for (const SymbolPathElement& element : path.elements) {
        text += element.kind == Kind::Folder ? "folder " : element.kind == Kind::Cache ? "cache " : "stores ";
        text += minidump::toUtf8(element.folder);
        for (const std::wstring& store : element.stores) text += "[" + minidump::toUtf8(store) + "]";
        text += "; ";
    }
    return text;
}

// A fixture image's module, as a dump of another machine records it.
struct Fixture {
    minidump::PeImage image;
    minidump::ModuleEntry module;
};

// Stamp, size and CodeView record are the real ones of the file, while the name points into a
// folder of another machine, so a search has to match by identity and not by path. An unreadable
// fixture gives nullopt, which callers must check before they use the result.
std::optional<Fixture> fixtureModule(const std::wstring& file) {
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(symboltest::readBytes(symboltest::fixture(file)));
    if (!image) return std::nullopt;
    minidump::ModuleEntry module{};
    module.base = 0x140000000;
    module.size = image->sizeOfImage();
    module.timeDateStamp = image->timeDateStamp();
    module.name = L"C:\\elsewhere\\symbol_fixture.exe";
    module.codeView = image->codeView();
    // The image is moved last, after the module's fields have been read from it.
    return Fixture{std::move(*image), std::move(module)};
}

// The text of a key as a store spells it.
std::wstring hex(const char* format, uint32_t value) {
    // Eight hex digits and the terminator fit with room to spare. The format has to take exactly
    // one unsigned value: "%08X" pads 0x12ABCD to 0012ABCD, "%x" writes 0x6000 as 6000.
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return minidump::fromUtf8(text);
}

// A path with forward slashes only, to compare paths that joined their parts with either.
std::wstring slashes(std::wstring path) {
    // The parameter is a copy, so the caller's path keeps its own separators.
    for (wchar_t& c : path)
        if (c == L'\\') c = L'/';
    return path;
}

// Names and lines of the module come from somewhere: the function that
// holds the fixture's external function's code is named, and has a line.
::testing::AssertionResult namedWithLines(minidump::ModuleImages& images, const minidump::ModuleEntry& module) {
    // The failures are told apart by their message: no image found, a name without a line, or no
    // such name. That shows whether the image or its debug information was missed.
    if (!images.image(module)) return ::testing::AssertionFailure() << "no image";
    for (const minidump::ImageSymbol& symbol : images.symbols(module).all()) {
        // The readable form makes one comparison serve both kinds of source: GCC's symbols carry
        // mangled names, the PDB's procedures plain ones.
        if (minidump::readableFunctionName(symbol.name) != "symbolfixture::externalFunction") continue;
        // One byte past the start is still inside the function, so this asks for an address within
        // its code and not just for its entry point.
        const std::vector<minidump::SourceFrame> frames = images.sourceFrames(module, symbol.rva + 1);
        if (frames.empty()) return ::testing::AssertionFailure() << "no line for the named function";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the function has no name";
}

}  // namespace

TEST(SymbolPath, ElementsAreReadAsWindowsDebuggersReadThem) {
    struct Case {
        const wchar_t* text;
        const char* elements;
    };
    // What the table pins down: keywords match in either case, the DLL name after symsrv is
    // dropped, an empty place between asterisks or semicolons yields nothing, and a keyword with
    // no folder or store after it adds no element. A cache inside srv* is simply the first of its
    // stores, whereas cache* makes an element of its own.
    const Case cases[] = {
        {L"C:\\symbols", "folder C:\\symbols; "},
        {L"srv*C:\\cache*https://symbols.example/store", "stores [C:\\cache][https://symbols.example/store]; "},
        {L"SRV*\\\\host\\share", "stores [\\\\host\\share]; "},
        {L"srv**https://symbols.example", "stores [https://symbols.example]; "},  // the default cache: none here
        {L"symsrv*symsrv.dll*C:\\cache*http://symbols.example", "stores [C:\\cache][http://symbols.example]; "},
        {L"cache*C:\\cache;C:\\a; ;D:\\b", "cache C:\\cache; folder C:\\a; folder D:\\b; "},
        {L"cache*", ""},
        {L"srv*", ""},
        // A URL as a plain element is no store: it is never fetched.
        {L"http://symbols.example/store;C:\\a", "folder C:\\a; "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(minidump::parseSymbolPath(c.text)), c.elements) << minidump::toUtf8(c.text);
}

TEST(SymbolStore, KeysAreTheStoresOwn) {
    // An image's key is the time stamp as eight upper-case digits followed by the size in lower
    // case without padding: 0x1234 and 0xABC000 give 00001234 and abc000, joined with no
    // separator.
    EXPECT_EQ(minidump::imageStoreEntry(L"app.exe", 0x5F5E1000, 0x6000).key, L"5F5E10006000");
    EXPECT_EQ(minidump::imageStoreEntry(L"app.exe", 0x1234, 0xABC000).key, L"00001234abc000");
    const uint8_t guid[16] = {0x57, 0xBA, 0x38, 0xC7, 0xDF, 0x44, 0x9E, 0x42,
                              0x41, 0xEE, 0x62, 0x0C, 0xC9, 0xD1, 0x71, 0xA4};
    // The GUID's first three fields are stored little-endian and are turned round in the key: 57
    // BA 38 C7 becomes C738BA57, DF 44 becomes 44DF, 9E 42 becomes 429E. The last eight bytes keep
    // their order, and the age follows in hex without padding, here 1A.
    EXPECT_EQ(minidump::pdbStoreEntry(L"app.pdb", guid, 0x1A).key, L"C738BA5744DF429E41EE620CC9D171A41A");
    EXPECT_EQ(minidump::debugFileStoreEntry(L"app.exe.debug", 0x0012ABCD).key, L"0012ABCD");
    // The file name appears twice, as the folder above the key and as the file below it.
    EXPECT_EQ(minidump::storePath(L"C:\\store", minidump::pdbStoreEntry(L"app.pdb", guid, 1)),
              L"C:\\store\\app.pdb\\C738BA5744DF429E41EE620CC9D171A41\\app.pdb");
}

#ifdef ZEFR_SYMBOL_FIXTURES_GCC
TEST(SymbolStore, FilledByZefrSymstoreAndFoundThroughTheEnvironment) {
    symboltest::ScratchTree scratch;
    const std::wstring store = scratch.file(L"store");
    // The order matters: files[1] is read below as the debug file, so further files go after it.
    std::vector<std::wstring> files = {symboltest::fixture(L"gcc-split/symbol_fixture.exe"),
                                       symboltest::fixture(L"gcc-split/symbol_fixture.exe.debug")};
#ifdef ZEFR_SYMBOL_FIXTURES_CLANG
    files.push_back(symboltest::fixture(L"clang/symbol_fixture.pdb"));
#endif
    std::vector<std::wstring> arguments = {L"add"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    arguments.insert(arguments.end(), {L"--store", store});
    const symboltest::ProgramRun filed = symboltest::runProgram(symboltest::toolPath(L"zefr-symstore"), arguments);
    ASSERT_TRUE(filed.finished && filed.exitCode == 0) << filed.output;

    // The layout, by keys made here from the files' own headers.
    std::optional<Fixture> split = fixtureModule(L"gcc-split/symbol_fixture.exe");
    ASSERT_TRUE(split.has_value());
    const std::vector<uint8_t> debugBytes = symboltest::readBytes(files[1]);
    // Spelled out with hex() instead of imageStoreEntry(), so that a mistake in the shared key
    // code can't hide by being made on both sides.
    const std::wstring imageKey = hex("%08X", split->image.timeDateStamp()) + hex("%x", split->image.sizeOfImage());
    const std::wstring debugKey = hex("%08X", minidump::crc32(debugBytes.data(), debugBytes.size()));
    EXPECT_TRUE(symboltest::fileExists(store + L"/symbol_fixture.exe/" + imageKey + L"/symbol_fixture.exe"))
        << filed.output;
    EXPECT_TRUE(symboltest::fileExists(store + L"/symbol_fixture.exe.debug/" + debugKey + L"/symbol_fixture.exe.debug"))
        << filed.output;
    // The reader has just the image to go by when it looks for the debug file, so the CRC in the
    // debug link must equal that of the whole file, or the key it asks for would not exist in the
    // store.
    EXPECT_EQ(split->image.debugLinkCrc(), minidump::crc32(debugBytes.data(), debugBytes.size()));

    // Filed again: nothing changes.
    const symboltest::ProgramRun again = symboltest::runProgram(symboltest::toolPath(L"zefr-symstore"), arguments);
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("unchanged image"), std::string::npos) << again.output;

    // Found through _NT_SYMBOL_PATH alone: the recorded path names another machine's folder.
    const std::wstring symbolPath = L"srv*" + store;
    // The variable is set just for the one read and cleared before the ASSERT below, because a
    // failing ASSERT leaves the test at once and would let the value reach later tests.
    symboltest::setEnvironment("_NT_SYMBOL_PATH", &symbolPath);
    std::optional<std::wstring> fromEnvironment = minidump::symbolPathFromEnvironment();
    symboltest::setEnvironment("_NT_SYMBOL_PATH", nullptr);
    ASSERT_TRUE(fromEnvironment.has_value());
    minidump::ImageSearch search;
    search.symbolPath = minidump::parseSymbolPath(*fromEnvironment);
    minidump::ModuleImages images(search);
    EXPECT_TRUE(namedWithLines(images, split->module));
    EXPECT_EQ(slashes(images.imagePath(split->module)),
              slashes(store + L"/symbol_fixture.exe/" + imageKey + L"/symbol_fixture.exe"));
    // The key in the description of the line source shows that the lines came from the debug file
    // filed in the store.
    EXPECT_NE(images.sources(split->module).lines.find(debugKey), std::wstring::npos)
        << minidump::toUtf8(images.sources(split->module).lines);

    // Without the store, nothing.
    minidump::ModuleImages without{minidump::ImageSearch()};
    EXPECT_FALSE(without.image(split->module));

#ifdef ZEFR_SYMBOL_FIXTURES_CLANG
    // A PDB by its GUID and age: the clang fixture's image in a folder of its own, its PDB only in the store.
    std::optional<Fixture> clang = fixtureModule(L"clang/symbol_fixture.exe");
    ASSERT_TRUE(clang && clang->module.codeView);
    // Copied without the PDB that lies beside it in the fixture folder; otherwise the reader could
    // find that one and the store would go untested.
    symboltest::writeBytes(scratch.file(L"image/symbol_fixture.exe"),
                           symboltest::readBytes(symboltest::fixture(L"clang/symbol_fixture.exe")));
    minidump::ImageSearch pdbSearch;
    pdbSearch.moduleDirectories = {scratch.file(L"image")};
    pdbSearch.symbolPath = minidump::parseSymbolPath(L"srv*" + store);
    // Replaces the recorded path of the PDB, which could name the real build folder. The file name
    // stays the same, as it is part of the store's path, and GUID and age are left alone because
    // they form the key.
    clang->module.codeView->pdbName = "C:\\build\\symbol_fixture.pdb";
    minidump::ModuleImages pdbImages(pdbSearch);
    EXPECT_TRUE(namedWithLines(pdbImages, clang->module));
    EXPECT_NE(slashes(pdbImages.sources(clang->module).names).find(slashes(store)), std::wstring::npos)
        << minidump::toUtf8(pdbImages.sources(clang->module).names);
#endif
}

TEST(SymbolStore, AnHttpStoreOnTheLoopbackIsFetchedOnceAndCached) {
    if (!minidump::httpAvailable()) GTEST_SKIP() << "this build was made without libcurl: it fetches nothing";
    symboltest::ScratchTree scratch;
    const std::wstring store = scratch.file(L"store"), cache = scratch.file(L"cache");
    const symboltest::ProgramRun filed =
        symboltest::runProgram(symboltest::toolPath(L"zefr-symstore"),
                               {L"add", symboltest::fixture(L"gcc-split/symbol_fixture.exe"),
                                symboltest::fixture(L"gcc-split/symbol_fixture.exe.debug"), L"--store", store});
    ASSERT_TRUE(filed.finished && filed.exitCode == 0) << filed.output;
    std::optional<Fixture> split = fixtureModule(L"gcc-split/symbol_fixture.exe");
    ASSERT_TRUE(split.has_value());

    // Declared outside the block because the second half needs the same address after the server
    // has been destroyed.
    std::wstring url;
    {
        symboltest::LoopbackHttpServer server(store);
        ASSERT_TRUE(server.listening());
        url = server.url();
        minidump::ImageSearch search;
        // The cache stands before the server, so it is the first place asked and the place where
        // fetched files are kept.
        search.symbolPath = minidump::parseSymbolPath(L"srv*" + cache + L"*" + url);
        minidump::ModuleImages images(search);
        EXPECT_TRUE(namedWithLines(images, split->module));
        const std::vector<std::string> requests = server.requests();
        // The order is fixed too: the debug file's name and CRC are in the image, so the image has
        // to arrive first.
        ASSERT_EQ(requests.size(), 2u) << "the image and its debug file";
        EXPECT_EQ(requests[0].rfind("/symbol_fixture.exe/", 0), 0u) << requests[0];
        EXPECT_EQ(requests[1].rfind("/symbol_fixture.exe.debug/", 0), 0u) << requests[1];
        EXPECT_EQ(images.fetched().size(), 2u);
        // On the run that fetches it, the image is reported under the server's address; the second
        // run below reports the cache.
        EXPECT_EQ(images.imagePath(split->module).rfind(url, 0), 0u);
    }
    // The server is gone: the cache has both files, in the store's layout.
    minidump::ImageSearch search;
    search.symbolPath = minidump::parseSymbolPath(L"srv*" + cache + L"*" + url);
    // A new reader, so nothing the first one held in memory can answer for the cache.
    minidump::ModuleImages images(search);
    EXPECT_TRUE(namedWithLines(images, split->module));
    EXPECT_TRUE(images.fetched().empty());
    EXPECT_EQ(images.imagePath(split->module).rfind(cache, 0), 0u) << minidump::toUtf8(images.imagePath(split->module));
}

TEST(SymbolStore, NothingIsFetchedUnlessAStoreElementNamesTheServer) {
    symboltest::ScratchTree scratch;
    std::optional<Fixture> split = fixtureModule(L"gcc-split/symbol_fixture.exe");
    ASSERT_TRUE(split.has_value());
    symboltest::LoopbackHttpServer server(scratch.path());
    ASSERT_TRUE(server.listening());
    // The server's address stands alone, after a cache element, and after a plain folder with a
    // slash at its end. None of these is a srv element, so no image may be found.
    for (const std::wstring& path : {server.url(), L"cache*" + scratch.file(L"cache") + L";" + server.url(),
                                     scratch.path() + L";" + server.url() + L"/"}) {
        minidump::ImageSearch search;
        search.symbolPath = minidump::parseSymbolPath(path);
        minidump::ModuleImages images(search);
        EXPECT_FALSE(images.image(split->module)) << minidump::toUtf8(path);
        EXPECT_TRUE(images.fetched().empty()) << minidump::toUtf8(path);
    }
    // Checked at the server as well, since a request that failed would not have to show up in
    // fetched().
    EXPECT_TRUE(server.requests().empty());
}

TEST(SymbolStore, AStoreThatNeverAnswersEndsWithinTheBound) {
    if (!minidump::httpAvailable()) GTEST_SKIP() << "this build was made without libcurl: it fetches nothing";
    symboltest::ScratchTree scratch;
    std::optional<Fixture> split = fixtureModule(L"gcc-split/symbol_fixture.exe");
    ASSERT_TRUE(split.has_value());
    symboltest::LoopbackHttpServer server(scratch.path(), true);
    ASSERT_TRUE(server.listening());
    minidump::ImageSearch search;
    search.symbolPath = minidump::parseSymbolPath(L"srv*" + scratch.file(L"cache") + L"*" + server.url());
    // Small limits keep the test short: half a second to connect, one second for the whole fetch.
    search.http.connectMs = 500;
    search.http.totalMs = 1000;
    minidump::ModuleImages images(search);
    // A second module of the same dump: the store that failed is not asked again.
    minidump::ModuleEntry other = split->module;
    // Another name and base make this a separate module to look up; with the same ones, a single
    // request could be explained by a remembered result for the module.
    other.name = L"C:\\elsewhere\\other.dll";
    other.base += 0x1000000;
    // The steady clock does not jump when the system time is set. The cast below drops fractions,
    // so 29.9 s counts as 29 and passes, while 30 s fails.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(images.image(split->module));
    EXPECT_FALSE(images.image(other));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // Far from the bound of the test itself: a wait without a bound would end only there.
    EXPECT_LT(seconds, 30) << "the fetch from a store that never answers took " << seconds << " s";
    // Two modules were looked up but one request arrived, so the failure is remembered per store
    // within this ModuleImages.
    EXPECT_EQ(server.requests().size(), 1u) << "the store that did not answer was asked again";
}
#endif

TEST(ZefrSymstore, RefusesWhatItCannotFile) {
    symboltest::ScratchTree scratch;
    // A real file, so that the cases with a faulty command line fail for that reason and not
    // because their input is missing.
    symboltest::writeBytes(scratch.file(L"notes.txt"), {'n', 'o', 't', 'e', 's'});
    struct Case {
        const char* what;
        std::vector<std::wstring> arguments;
        int exitCode;
    };
    // Exit code 2 stands for a command line that can't be used, 3 for a file of no known kind, and
    // 1 for a file that can't be found.
    const Case cases[] = {
        {"no store", {L"add", scratch.file(L"notes.txt")}, 2},
        {"no files", {L"add", L"--store", scratch.file(L"store")}, 2},
        {"no command", {L"--store", scratch.file(L"store")}, 2},
        {"an unknown option", {L"add", L"--stor", scratch.file(L"store"), scratch.file(L"notes.txt")}, 2},
        {"a file that is none of the kinds",
         {L"add", scratch.file(L"notes.txt"), L"--store", scratch.file(L"store")},
         3},
        {"a file that is not there", {L"add", scratch.file(L"missing.exe"), L"--store", scratch.file(L"store")}, 1},
    };
    for (const Case& c : cases) {
        const symboltest::ProgramRun run = symboltest::runProgram(symboltest::toolPath(L"zefr-symstore"), c.arguments);
        // Checked apart from the exit code, so that a run that did not end is reported as such and
        // not just as a wrong code.
        EXPECT_TRUE(run.finished) << c.what;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.output;
    }
    EXPECT_FALSE(symboltest::fileExists(scratch.file(L"store/notes.txt/notes.txt")));
}
