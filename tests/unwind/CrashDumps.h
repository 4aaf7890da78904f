// Hand-made crash dumps of a known content for the signature, summary and
// bounds tests: threads with their stacks and contexts, modules with their
// paths, versions and stamps, an exception, the process's start time. Plain
// C++, so the tests run on Linux too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace unwindtest {

struct DumpModule {
    uint64_t base = 0;
    uint32_t size = 0;
    uint32_t timeStamp = 0;
    std::string path;  // as the module list records it (UTF-8 here, UTF-16 in the file)
    // VS_FIXEDFILEINFO's product version, when the module has one.
    std::optional<std::pair<uint32_t, uint32_t>> productVersion;
};

struct DumpThread {
    uint32_t id = 0;
    uint64_t stackStart = 0;
    std::vector<uint64_t> stack;  // the words from stackStart on
    uint64_t rip = 0, rsp = 0;    // its own context
};

struct CrashDumpSpec {
    uint32_t writtenAt = 0x5F000000;  // the header's time stamp
    std::vector<DumpModule> modules;
    std::vector<DumpThread> threads;
    // The exception: its thread, code and the context's registers.
    bool hasException = true;
    uint32_t exceptionThread = 0;
    uint32_t exceptionCode = 0xC0000005;
    uint64_t exceptionRip = 0, exceptionRsp = 0;
    std::optional<uint32_t> processCreatedAt;  // the misc info stream's process creation time
    // Memory list ranges: their start and their words.
    std::vector<std::pair<uint64_t, std::vector<uint64_t>>> memory;
};

std::vector<uint8_t> buildCrashDump(const CrashDumpSpec& spec);

}  // namespace unwindtest
