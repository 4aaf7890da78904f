// What a reader of a crash dump wants first: what happened, where, on which
// thread, and the return addresses on that thread's stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/minidump/MinidumpFile.h"

namespace dumpinfo {

// The system's name of an exception code ("EXCEPTION_ACCESS_VIOLATION"), or nullptr.
const char* exceptionName(uint32_t code);

// An address as a module and an offset into it.
struct Location {
    uint64_t address = 0;
    const minidump::ModuleEntry* module = nullptr;  // none when no module holds it
    uint64_t offset = 0;
};
Location locate(const minidump::MinidumpFile& dump, uint64_t address);
// "zefrInterface.dll+0x1a2b", or the bare address in no module.
std::string describe(const Location& location);

struct StackFrame {
    Location location;
    bool fromContext = false;   // the instruction pointer; otherwise found by scanning
    uint64_t stackAddress = 0;  // where the scan found it
};

struct Triage {
    bool hasException = false;
    uint32_t threadId = 0;
    uint32_t code = 0;
    const char* name = nullptr;
    Location fault;
    // Access violations and in-page errors: what was done to which address.
    const char* access = nullptr;  // "reading", "writing", "executing"
    std::optional<uint64_t> accessAddress;
    // A dump that a host asked for without an exception of its own: the
    // library's made-up exception carries the request's kind as its code and
    // the request's code as its one parameter, at address 0.
    bool onRequest = false;
    uint32_t requestKind = 0, requestCode = 0;
    const minidump::Amd64Context* context = nullptr;  // the exception's context
    std::vector<StackFrame> stack;
    size_t stackWordsScanned = 0;
};

// Frames found by scanning are at most this many.
constexpr size_t MaximumScannedFrames = 32;

Triage triage(const minidump::MinidumpFile& dump);

// The first line of the report.
std::string summaryLine(const minidump::MinidumpFile& dump, const Triage& triage);

std::string hexAddress(uint64_t value);  // 0x and 16 digits, the one form of every address

}  // namespace dumpinfo
