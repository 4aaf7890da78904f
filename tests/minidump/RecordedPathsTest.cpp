// The paths a dump records are outside input: the reader tries a recorded
// path only when it is a plain local path on a drive, and joins a recorded
// name to a folder only when it is a plain file name. A file system that
// would give a matching image at any path at all shows which paths the
// reader asks it for.
#include <gtest/gtest.h>

#include <optional>

#include "ImageBuilder.h"
#include "tools/minidump/FileAccess.h"
#include "tools/minidump/ModuleImages.h"

using namespace unwindtest;

namespace {

// Serves one image at every path, and notes each path it is asked about.
class EveryPathHoldsTheImage : public minidump::FileAccess {
public:
    EveryPathHoldsTheImage() {
        ImageBuilder builder;
        builder.code(0x1000, std::vector<uint8_t>(0x100, 0x90));
        builder.exportName("zefr_function", 0x1010);
        image_ = builder.build();
    }
    std::optional<std::vector<uint8_t>> readStart(const std::wstring& path, size_t limit) const override {
        asked.push_back(path);
        return std::vector<uint8_t>(image_.begin(), image_.begin() + std::min(limit, image_.size()));
    }
    std::optional<std::vector<uint8_t>> readWhole(const std::wstring& path, uint64_t) const override {
        asked.push_back(path);
        return image_;
    }
    bool isLocalRegularFile(const std::wstring& path) const override {
        asked.push_back(path);
        return true;
    }
    bool writeWhole(const std::wstring& path, const std::vector<uint8_t>&) const override {
        asked.push_back(path);
        return false;
    }
    mutable std::vector<std::wstring> asked;

private:
    std::vector<uint8_t> image_;
};

minidump::ModuleEntry moduleNamed(const std::wstring& name) {
    minidump::ModuleEntry module{};
    module.base = ImageBase;
    module.size = ImageSize;
    module.name = name;
    module.timeDateStamp = ImageTimeStamp;
    return module;
}

// Paths that name something other than a file on a local drive, or that
// may: a share (opening it sends the reader's credentials to the host), a
// pipe (opening it connects to its server), a device, a stream, and the
// forms that bypass the system's path rules.
const wchar_t* const NotPlainPaths[] = {
    L"\\\\fileserver\\share\\app.exe",
    L"//fileserver/share/app.exe",
    L"\\\\?\\C:\\app\\app.exe",
    L"\\\\?\\UNC\\fileserver\\share\\app.exe",
    L"\\\\.\\pipe\\app.exe",
    L"\\\\.\\C:\\app\\app.exe",
    L"\\??\\C:\\app\\app.exe",
    L"C:\\app\\CON",
    L"C:\\app\\nul.dll",
    L"C:\\app\\COM1.exe",
    L"C:\\app\\CONOUT$",
    L"C:\\app\\app.exe:hidden",
    L"C:\\app\\..\\app.exe",
    L"C:\\app\\\\app.exe",
    L"C:\\app\\app.exe.",
    L"C:app.exe",
    L"app.exe",
    L"\\app\\app.exe",
    L"C:\\app\\a\x01pp.exe",
    L"",
};

}  // namespace

TEST(RecordedPaths, OnlyPlainLocalPathsReachTheFileSystem) {
    for (const wchar_t* path : NotPlainPaths) {
        EveryPathHoldsTheImage files;
        minidump::ImageSearch search;
        search.files = &files;
        minidump::ModuleImages images(search);
        const minidump::ModuleEntry module = moduleNamed(path);
        EXPECT_EQ(images.image(module), nullptr) << minidump::toUtf8(path);
        EXPECT_TRUE(files.asked.empty()) << minidump::toUtf8(path) << " was looked at as "
                                         << minidump::toUtf8(files.asked.front());
    }
    for (const wchar_t* path : {L"C:\\app\\app.exe", L"c:/app/app.exe", L"D:\\Program Files\\App 2\\app.exe"}) {
        EveryPathHoldsTheImage files;
        minidump::ImageSearch search;
        search.files = &files;
        minidump::ModuleImages images(search);
        const minidump::ModuleEntry module = moduleNamed(path);
        EXPECT_NE(images.image(module), nullptr) << minidump::toUtf8(path);
        EXPECT_EQ(images.imagePath(module), path);
        ASSERT_FALSE(files.asked.empty());
        // Checked first, without opening anything.
        EXPECT_EQ(files.asked.front(), path);
        for (const std::wstring& asked : files.asked) EXPECT_EQ(asked, path);
    }
}

TEST(RecordedPaths, AsTheyStandOnlyWhenAskedFor) {
    EveryPathHoldsTheImage files;
    minidump::ImageSearch search;
    search.files = &files;
    search.recordedPathsAsTheyStand = true;
    minidump::ModuleImages images(search);
    const minidump::ModuleEntry module = moduleNamed(L"\\\\fileserver\\share\\app.exe");
    EXPECT_NE(images.image(module), nullptr);
    EXPECT_EQ(images.imagePath(module), module.name);
}

TEST(RecordedPaths, RecordedNamesJoinAFolderOnlyAsPlainFileNames) {
    struct Case {
        const wchar_t* moduleName;
        const wchar_t* tried;  // the path tried in the folder, or null
    };
    const Case cases[] = {
        {L"C:\\x\\app.exe", L"D:\\modules/app.exe"},
        {L"\\\\fileserver\\share\\app.exe", L"D:\\modules/app.exe"},  // the share is never asked, the name is
        {L"C:\\x\\CON", nullptr},
        {L"C:\\x\\app.exe:hidden", nullptr},
        {L"C:\\x\\..", nullptr},
        {L"C:\\x\\app.exe ", nullptr},
    };
    for (const Case& c : cases) {
        EveryPathHoldsTheImage files;
        minidump::ImageSearch search;
        search.files = &files;
        search.useRecordedPaths = false;
        search.moduleDirectories = {L"D:\\modules"};
        minidump::ModuleImages images(search);
        const minidump::ModuleEntry module = moduleNamed(c.moduleName);
        images.image(module);
        if (c.tried) {
            ASSERT_FALSE(files.asked.empty()) << minidump::toUtf8(c.moduleName);
            EXPECT_EQ(files.asked.front(), c.tried) << minidump::toUtf8(c.moduleName);
        } else {
            EXPECT_TRUE(files.asked.empty())
                << minidump::toUtf8(c.moduleName) << " led to " << minidump::toUtf8(files.asked.front());
        }
    }
}

TEST(RecordedPaths, APdbNameThatIsNoPlainFileNameIsNotLookedFor) {
    for (const char* pdbName : {"C:\\build\\NUL", "C:\\build\\app.pdb:stream", "\\\\fileserver\\share\\..", ""}) {
        EveryPathHoldsTheImage files;
        minidump::ImageSearch search;
        search.files = &files;
        search.useRecordedPaths = false;
        search.moduleDirectories = {L"D:\\modules"};
        search.symbolDirectories = {L"D:\\symbols"};
        minidump::ModuleImages images(search);
        minidump::ModuleEntry module = moduleNamed(L"C:\\x\\app.exe");
        module.codeView = minidump::CodeViewRecord();
        module.codeView->format = "RSDS";
        module.codeView->pdbName = pdbName;
        images.symbols(module);
        for (const std::wstring& asked : files.asked)
            EXPECT_EQ(asked, L"D:\\modules/app.exe") << pdbName << " led to " << minidump::toUtf8(asked);
    }
}

TEST(RecordedPaths, PlainNamesAndPathsByTheirText) {
    for (const wchar_t* name : {L"app.exe", L"zefrInterface.dll.debug", L"App 2.pdb", L"console.txt", L"COM10"})
        EXPECT_TRUE(minidump::isPlainFileName(name)) << minidump::toUtf8(name);
    // A device name counts without its extension: CON.TXT.D is the console.
    for (const wchar_t* name :
         {L"",      L".",   L"..",    L"a/b",      L"a\\b",   L"a:b",    L"a*",      L"a?",        L"a|b",
          L"a\"b",  L"a<b", L"name.", L"name ",    L"CON",    L"con",    L"Con.dll", L"con.txt.d", L"NUL ",
          L"AUX.x", L"PRN", L"LPT9",  L"COM0.txt", L"CONIN$", L"CLOCK$", L"a\nb"})
        EXPECT_FALSE(minidump::isPlainFileName(name)) << minidump::toUtf8(name);
    EXPECT_FALSE(minidump::isPlainFileName(std::wstring(256, L'a')));
    EXPECT_TRUE(minidump::isPlainFileName(std::wstring(255, L'a')));
    for (const wchar_t* path : NotPlainPaths) EXPECT_FALSE(minidump::isPlainDrivePath(path)) << minidump::toUtf8(path);
    for (const wchar_t* path : {L"C:\\app\\app.exe", L"z:/work/bin/app.exe", L"D:\\a b\\c.d\\e.pdb", L"C:\\x"})
        EXPECT_TRUE(minidump::isPlainDrivePath(path)) << minidump::toUtf8(path);
}
