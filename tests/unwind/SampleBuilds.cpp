/*
 * Makes images and crash dumps of two sample builds, each from one table of symbols and RVAs.
 * sampleImage puts the same code at every RVA, and sampleDump computes the crash address and the
 * return addresses from the same table, so they fall on instructions of that image. The build's
 * time stamp goes into both as well.
 */
#include "SampleBuilds.h"

#include <stdexcept>

#include "CrashDumps.h"
#include "ImageBuilder.h"

namespace unwindtest {
namespace {

// Matches by substring, so "middle" finds the mangled name and its .constprop clone alike. The
// first matching entry wins, which makes the table's order count; no match throws.
uint32_t rvaOf(const SampleBuild& build, const std::string& function) {
    for (const auto& entry : build.functions)
        if (entry.first.find(function) != std::string::npos) return entry.second;
    throw std::runtime_error("no function " + function);
}

}  // namespace

const SampleBuild& firstBuild() {
    static const SampleBuild build = {0x61000001,
                                      "C:\\build\\app.exe",
                                      {{"_ZL5crashPi", 0x1100},
                                       {"_ZL10otherCrashv", 0x1180},
                                       {"_ZL6middlei", 0x1200},
                                       {"wmain", 0x1300},
                                       {"__tmainCRTStartup", 0x1400},
                                       {"mainCRTStartup", 0x1500}}};
    return build;
}

// Every function moved, the middle one cloned, another path.
const SampleBuild& secondBuild() {
    static const SampleBuild build = {0x62000002,
                                      "D:\\Release\\App.exe",
                                      {{"mainCRTStartup", 0x1040},
                                       {"__tmainCRTStartup", 0x10C0},
                                       {"wmain", 0x1140},
                                       {"_ZL6middlei.constprop.0", 0x1240},
                                       {"_ZL10otherCrashv", 0x1400},
                                       {"_ZL5crashPi", 0x1480}}};
    return build;
}

const std::vector<std::string>& sampleCallers() {
    static const std::vector<std::string> callers = {"middle", "wmain", "__tmainCRTStartup", "mainCRTStartup"};
    return callers;
}

std::vector<uint8_t> sampleImage(const SampleBuild& build) {
    ImageBuilder image;
    // Every function: nops, a call, more nops; its calls return to +8.
    for (const auto& entry : build.functions) {
        image.code(entry.second, {0x90, 0x90, 0x90, 0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0x90, 0xC3});
        image.coffSymbol(entry.first, entry.second);
    }
    image.timeStamp(build.timeStamp);
    return image.build();
}

std::vector<uint8_t> sampleDump(const SampleBuild& build, const SampleCrash& crash) {
    CrashDumpSpec spec;
    spec.writtenAt = crash.writtenAt;
    spec.modules.push_back({ImageBase, ImageSize, build.timeStamp, build.modulePath, crash.productVersion});
    // rsp is the stack's start, so the first word is the crashing function's return address. For
    // the first build's default crash, rip is 0x140000000 + 0x1100 + 2 = 0x140001102, among the
    // nops before the call, and the first word is 0x140001208, in middle.
    DumpThread thread{1, 0x200000, {}, ImageBase + rvaOf(build, crash.crashing) + 2, 0x200000};
    for (const std::string& caller : crash.callers) thread.stack.push_back(ImageBase + rvaOf(build, caller) + 8);
    // Zeros fill the stack up to 64 words; callers beyond that number would be cut off.
    thread.stack.resize(64, 0);
    spec.threads.push_back(thread);
    spec.exceptionThread = 1;
    spec.exceptionRip = thread.rip;
    spec.exceptionRsp = thread.rsp;
    return buildCrashDump(spec);
}

}  // namespace unwindtest
