// Every dump below a folder in one table, grouped by crash signature: how
// many, when the first and the last were written, the product versions of
// the programs that crashed, and one dump as an example. For a team with a
// folder of hundreds of dumps, what to look at first.
//
// The dumps are the files named *.dmp below the folder (links are not
// followed); each is read and walked on its own, on several threads. What it
// costs is bounded: at most MaximumSummaryDumps files are read, each of at
// most MaximumSummaryDumpSize bytes; larger or unreadable ones are listed
// with the reason. The dumps that the workers hold at once take at most
// SummaryOptions::bytesHeld bytes together (a larger dump is read alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/minidump/CrashSignature.h"
#include "tools/minidump/ModuleImages.h"

namespace minidump {

constexpr size_t MaximumSummaryDumps = 100000;
constexpr uint64_t MaximumSummaryDumpSize = uint64_t(1) << 30;
constexpr uint64_t DefaultSummaryBytesHeld = uint64_t(2) << 30;

struct SummaryOptions {
    ImageSearch images;    // where each dump's images are looked for
    unsigned workers = 0;  // threads that read dumps; 0: one per processor (at most 16)
    // The bytes of dumps that the workers hold in memory together; a dump
    // that does not fit beside the others waits until it does, or is read
    // alone.
    uint64_t bytesHeld = DefaultSummaryBytesHeld;
};

// The dumps of one signature.
struct SignatureGroup {
    CrashSignature signature;  // empty: dumps without an exception's context
    size_t count = 0;
    uint32_t firstSeen = 0, lastSeen = 0;      // the dumps' header time stamps, seconds since 1970
    std::vector<std::string> productVersions;  // of each dump's first module (the program), sorted
    std::wstring example;                      // the last dump written
};

struct UnreadDump {
    std::wstring path;
    std::string reason;
};

struct DumpSummary {
    std::wstring folder;
    size_t dumps = 0;                    // read and grouped
    std::vector<SignatureGroup> groups;  // the largest first, then the latest
    std::vector<UnreadDump> notRead;
    size_t notListed = 0;        // *.dmp files beyond MaximumSummaryDumps
    std::string folderProblem;   // why the folder could not be listed; empty when it could
    uint64_t mostBytesHeld = 0;  // the most bytes of dumps held at once
};

DumpSummary summarizeFolder(const std::wstring& folder, const SummaryOptions& options);

// A table for people: one line per signature, the example below it.
std::string summaryText(const DumpSummary& summary);
// One JSON object (formatVersion 1): the groups with their frames, times as
// numbers and as UTC texts, and the files that were not read.
std::string summaryJson(const DumpSummary& summary);

// "2026-12-22 16:10:00 UTC" for seconds since 1970.
std::string utcTimeText(uint32_t secondsSince1970);

}  // namespace minidump
