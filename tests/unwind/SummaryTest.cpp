// zefr-dumpinfo --summary DIR: a folder of mixed dumps (two builds of one
// crash, another crash, a dump on no exception, a damaged file, files that
// are no dumps) in one table grouped by signature, as text and as JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "CrashDumps.h"
#include "ImageBuilder.h"
#include "SampleBuilds.h"
#include "tools/minidump/DumpSummary.h"

using namespace unwindtest;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Paths as the tests write them: the summary has Windows' separators where it
// lists a folder on Windows.
std::string slashes(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}
std::string slashes(const std::wstring& path) { return slashes(minidump::toUtf8(path)); }

// A folder tree of its own, removed with everything in it.
class DumpFolder {
public:
    DumpFolder() {
        for (const char* folder : {"", "/first", "/second", "/second/deeper"}) make(folder);
    }
    ~DumpFolder() {
        for (auto file = files_.rbegin(); file != files_.rend(); ++file) std::remove(minidump::toUtf8(*file).c_str());
        for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) removeFolder(*folder);
    }
    DumpFolder(const DumpFolder&) = delete;
    DumpFolder& operator=(const DumpFolder&) = delete;

    std::wstring path(const std::string& name) const { return root_ + minidump::fromUtf8(name); }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::wstring file = path(name);
        std::FILE* out = std::fopen(minidump::toUtf8(file).c_str(), "wb");
        if (!out) throw std::runtime_error("cannot write " + name);
        files_.push_back(file);
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        if (std::fclose(out) != 0 || !written) throw std::runtime_error("cannot write " + name);
    }
    const std::wstring& root() const { return root_; }
    void rememberFile(const std::wstring& file) { files_.push_back(file); }

private:
    void make(const char* folder) {
        if (root_.empty()) {
            root_ = scratch_.path() + L"/dumps";
        }
        const std::wstring path = root_ + minidump::fromUtf8(folder);
#ifdef _WIN32
        if (!CreateDirectoryW(path.c_str(), nullptr)) throw std::runtime_error("cannot make a folder");
#else
        if (mkdir(minidump::toUtf8(path).c_str(), 0700) != 0) throw std::runtime_error("cannot make a folder");
#endif
        folders_.push_back(path);
    }
    static void removeFolder(const std::wstring& folder) {
#ifdef _WIN32
        RemoveDirectoryW(folder.c_str());
#else
        rmdir(minidump::toUtf8(folder).c_str());
#endif
    }

    ScratchFolder scratch_;
    std::wstring root_;
    std::vector<std::wstring> folders_, files_;
};

constexpr uint32_t January = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr uint32_t Day = 86400;

}  // namespace

TEST(DumpSummary, FolderOfMixedDumpsIsOneTableGroupedBySignature) {
    // Both builds' images, one folder each (the summary is given both).
    ScratchFolder firstImages, secondImages;
    firstImages.write("app.exe", sampleImage(firstBuild()));
    secondImages.write("app.exe", sampleImage(secondBuild()));

    DumpFolder dumps;
    auto crash = [](const char* function, uint32_t writtenAt, uint32_t versionMs) {
        SampleCrash crash;
        crash.crashing = function;
        crash.writtenAt = writtenAt;
        crash.productVersion = std::make_pair(versionMs, 0u);
        return crash;
    };
    // One crash: twice in the first build, once in the second, written on days 3, 1 and 7.
    dumps.write("/first/a.dmp", sampleDump(firstBuild(), crash("crash", January + 3 * Day, 0x10000)));
    dumps.write("/first/b.DMP", sampleDump(firstBuild(), crash("crash", January + 1 * Day, 0x10000)));
    dumps.write("/second/deeper/c.dmp", sampleDump(secondBuild(), crash("crash", January + 7 * Day, 0x10001)));
    // Another crash of the second build, on day 5.
    dumps.write("/second/d.dmp", sampleDump(secondBuild(), crash("otherCrash", January + 5 * Day, 0x10001)));
    // A dump without an exception, a damaged one, and files that are no dumps.
    CrashDumpSpec quiet;
    quiet.hasException = false;
    quiet.writtenAt = January + 2 * Day;
    dumps.write("/quiet.dmp", buildCrashDump(quiet));
    std::vector<uint8_t> damaged = sampleDump(firstBuild(), crash("crash", January, 0x10000));
    damaged.resize(100);
    dumps.write("/second/damaged.dmp", damaged);
    dumps.write("/notes.txt", sampleDump(firstBuild(), crash("crash", January, 0x10000)));
    dumps.write("/first/a.dmp.upload-state", {'{', '}'});
#ifndef _WIN32
    // A link to a dump, which a summary does not follow.
    const std::wstring link = dumps.path("/link.dmp");
    ASSERT_EQ(symlink(minidump::toUtf8(dumps.path("/first/a.dmp")).c_str(), minidump::toUtf8(link).c_str()), 0);
    dumps.rememberFile(link);
#endif

    minidump::SummaryOptions options;
    options.images.useRecordedPaths = false;
    options.images.moduleDirectories = {firstImages.path()};
    options.workers = 2;
    // The second build's image is found by its own folder: the first folder's
    // image does not match its stamp.
    options.images.moduleDirectories.push_back(secondImages.path());
    const minidump::DumpSummary summary = minidump::summarizeFolder(dumps.root(), options);

    EXPECT_TRUE(summary.folderProblem.empty()) << summary.folderProblem;
    EXPECT_EQ(summary.dumps, 5u);
    ASSERT_EQ(summary.groups.size(), 3u);
    const minidump::SignatureGroup& most = summary.groups[0];
    EXPECT_EQ(most.signature.text(), "app.exe!crash | app.exe!middle | app.exe!wmain");
    EXPECT_EQ(most.count, 3u);
    EXPECT_EQ(most.firstSeen, January + 1 * Day);
    EXPECT_EQ(most.lastSeen, January + 7 * Day);
    EXPECT_EQ(most.productVersions, (std::vector<std::string>{"1.0.0.0", "1.1.0.0"}));
    EXPECT_EQ(slashes(most.example), slashes(dumps.path("/second/deeper/c.dmp")));
    // Groups of one: the later first.
    EXPECT_EQ(summary.groups[1].signature.text(), "app.exe!otherCrash | app.exe!middle | app.exe!wmain");
    EXPECT_EQ(summary.groups[1].productVersions, (std::vector<std::string>{"1.1.0.0"}));
    EXPECT_TRUE(summary.groups[2].signature.empty());
    EXPECT_TRUE(summary.groups[2].productVersions.empty());
    EXPECT_EQ(slashes(summary.groups[2].example), slashes(dumps.path("/quiet.dmp")));
    ASSERT_EQ(summary.notRead.size(), 1u);
    EXPECT_EQ(slashes(summary.notRead[0].path), slashes(dumps.path("/second/damaged.dmp")));
    EXPECT_TRUE(contains(summary.notRead[0].reason, "corrupt or truncated minidump")) << summary.notRead[0].reason;

    const std::string text = slashes(minidump::summaryText(summary));
    for (const std::string& part :
         {std::string("5 dumps below ") + slashes(dumps.root()) + ", 3 signatures, 1 not read\n",
          std::string("      3  2026-01-02 00:00:00 UTC  2026-01-08 00:00:00 UTC  1.0.0.0, 1.1.0.0  app.exe!crash | "
                      "app.exe!middle | app.exe!wmain\n"),
          "e.g. " + slashes(dumps.path("/second/deeper/c.dmp")) + "\n",
          std::string("      1  2026-01-03 00:00:00 UTC  2026-01-03 00:00:00 UTC  -                 (no signature"),
          "Not read:\n  " + slashes(dumps.path("/second/damaged.dmp")) + ": corrupt or truncated minidump"})
        EXPECT_TRUE(contains(text, part)) << part << "\n---\n" << text;
    EXPECT_LT(text.find("app.exe!crash |"), text.find("app.exe!otherCrash"));

    const std::string json = minidump::summaryJson(summary);
    for (const std::string& part :
         {std::string("\"formatVersion\": 1"), std::string("\"dumps\": 5"),
          std::string("{\"signature\": \"app.exe!crash | app.exe!middle | app.exe!wmain\", \"frames\": "
                      "[\"app.exe!crash\", \"app.exe!middle\", \"app.exe!wmain\"], \"count\": 3, \"firstSeen\": ") +
              std::to_string(January + Day) +
              ", \"firstSeenText\": \"2026-01-02 00:00:00 UTC\", \"lastSeen\": " + std::to_string(January + 7 * Day),
          std::string("\"productVersions\": [\"1.0.0.0\", \"1.1.0.0\"]"),
          std::string("{\"signature\": null, \"frames\": [], \"count\": 1"),
          std::string("\"notRead\": [\n    {\"file\": "), std::string("\"notListed\": 0")})
        EXPECT_TRUE(contains(json, part)) << part << "\n---\n" << json;
}

TEST(DumpSummary, FolderThatIsNoneSaysWhy) {
    ScratchFolder scratch;
    scratch.write("file.dmp", {1, 2, 3});
    for (const std::wstring& folder : {scratch.path() + L"/missing", scratch.path() + L"/file.dmp"}) {
        const minidump::DumpSummary summary = minidump::summarizeFolder(folder, minidump::SummaryOptions());
        EXPECT_FALSE(summary.folderProblem.empty()) << minidump::toUtf8(folder);
        EXPECT_EQ(summary.dumps, 0u);
        EXPECT_TRUE(summary.groups.empty());
    }
    // An empty folder is a summary of nothing.
    ScratchFolder empty;
    const minidump::DumpSummary summary = minidump::summarizeFolder(empty.path(), minidump::SummaryOptions());
    EXPECT_TRUE(summary.folderProblem.empty());
    EXPECT_EQ(minidump::summaryText(summary), "0 dumps below " + minidump::toUtf8(empty.path()) + ", 0 signatures\n");
}

TEST(DumpSummary, DumpsHeldAtOnceStayWithinTheirShareAndALargerOneIsReadAlone) {
    // Dumps of many sizes (one crash with zeros after it), read by eight workers.
    DumpFolder dumps;
    SampleCrash crash;
    crash.crashing = "crash";
    crash.writtenAt = January;
    const std::vector<uint8_t> dump = sampleDump(firstBuild(), crash);
    constexpr size_t Dumps = 24;
    uint64_t largest = 0;
    for (size_t i = 0; i < Dumps; ++i) {
        std::vector<uint8_t> bytes = dump;
        bytes.resize(dump.size() + i * 65536);
        largest = std::max<uint64_t>(largest, bytes.size());
        dumps.write("/first/" + std::to_string(i) + ".dmp", bytes);
    }
    struct Case {
        const char* name;
        uint64_t bytesHeld;
        uint64_t mostHeld;  // what the workers may hold at once
    };
    const Case cases[] = {
        // Every dump larger than the share: one at a time, none left waiting.
        {"one byte", 1, largest},
        {"two of the largest", 2 * largest, 2 * largest},
    };
    for (const Case& c : cases) {
        minidump::SummaryOptions options;
        options.images.useRecordedPaths = false;
        options.workers = 8;
        options.bytesHeld = c.bytesHeld;
        const minidump::DumpSummary summary = minidump::summarizeFolder(dumps.root(), options);
        EXPECT_EQ(summary.dumps, Dumps) << c.name;
        EXPECT_TRUE(summary.notRead.empty()) << c.name;
        EXPECT_GE(summary.mostBytesHeld, largest) << c.name;
        EXPECT_LE(summary.mostBytesHeld, c.mostHeld) << c.name;
    }
}
