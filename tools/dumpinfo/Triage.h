// What a reader of a crash dump wants first: what happened, where (module
// and function), on which thread, and the stacks of that thread and the others.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/minidump/CrashSignature.h"
#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/ModuleImages.h"
#include "tools/minidump/StackWalk.h"

namespace dumpinfo {

// The system's name of an exception code ("EXCEPTION_ACCESS_VIOLATION"), or nullptr.
const char* exceptionName(uint32_t code);

// An address as a module and an offset into it, and the function that
// holds it when the module's image names one.
struct Location {
    uint64_t address = 0;
    const minidump::ModuleEntry* module = nullptr;  // none when no module holds it
    uint64_t offset = 0;
    std::string function;  // demangled; empty when no name is known
    uint64_t functionOffset = 0;
};
Location locate(const minidump::MinidumpFile& dump, uint64_t address);
// With the function's name; a return address is named by the call before it.
Location locate(const minidump::MinidumpFile& dump, minidump::ModuleImages& images, uint64_t address,
                bool returnAddress);
// "zefrInterface.dll!zefr_cleanup+0x1a", "zefrInterface.dll+0x1a2b" without
// a name, or the bare address in no module.
std::string describe(const Location& location);
// "zefrInterface.dll+0x1a2b", or the bare address in no module.
std::string describeOffset(const Location& location);

struct StackFrame {
    Location location;
    minidump::FrameOrigin origin = minidump::FrameOrigin::Context;
    uint64_t stackPointer = 0;  // for a scanned frame, just above the word it was found in
    uint64_t stackAddress() const { return stackPointer - 8; }
};

struct ThreadStack {
    uint32_t threadId = 0;
    bool crashing = false;  // the crashing or asking thread, walked from the exception's context
    // The thread's own context has a stack pointer outside the thread's stack
    // (Wine's writer gives the writing thread the exception's context).
    bool contextOffStack = false;
    // Such a context was walked on the captured memory that holds its stack
    // pointer (another thread's stack), not on the thread's own.
    bool walkedOnOtherMemory = false;
    // The dump's walk budget ran out during or before this walk.
    bool cutShort = false;
    std::vector<StackFrame> frames;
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
    std::vector<StackFrame> stack;                    // the crashing thread's
    // Every thread's stack with a context, the crashing thread's first.
    std::vector<ThreadStack> threadStacks;
    // The crashing thread's frames as module!function, for grouping dumps of
    // one bug; empty without an exception's context.
    minidump::CrashSignature signature;
    // The walks of all threads together did what one dump may make them do;
    // the stacks after that are cut short or empty.
    bool walksCutShort = false;
};

// Walks the stacks with the images that `images` finds.
Triage triage(const minidump::MinidumpFile& dump, minidump::ModuleImages& images);

// The first line of the report.
std::string summaryLine(const minidump::MinidumpFile& dump, const Triage& triage);

std::string hexAddress(uint64_t value);  // 0x and 16 digits, the one form of every address

}  // namespace dumpinfo
