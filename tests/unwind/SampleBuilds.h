// Two builds of one small program, for the signature and summary tests: the
// same functions, named by COFF symbols, at other RVAs, with other stamps and
// paths, one of them cloned by the compiler; and dumps of either crashing.
// None of the functions has an unwind entry, so every frame is a leaf whose
// return address is at the stack pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace unwindtest {

struct SampleBuild {
    uint32_t timeStamp;
    const char* modulePath;                                   // as the dump records it
    std::vector<std::pair<std::string, uint32_t>> functions;  // COFF symbol, RVA
};

const SampleBuild& firstBuild();
const SampleBuild& secondBuild();

// The callers of the crash in both builds, the innermost first.
const std::vector<std::string>& sampleCallers();

// The build's image file (app.exe).
std::vector<uint8_t> sampleImage(const SampleBuild& build);

struct SampleCrash {
    std::string crashing = "crash";  // the function the crash is in
    std::vector<std::string> callers = sampleCallers();
    uint32_t writtenAt = 0x5F000000;
    std::optional<std::pair<uint32_t, uint32_t>> productVersion;
};
std::vector<uint8_t> sampleDump(const SampleBuild& build, const SampleCrash& crash);

}  // namespace unwindtest
