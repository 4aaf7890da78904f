// What a dump is about: the thread that crashed (or asked for the dump), the
// context its stack is walked from, and the functions its frames lie in.
// Shared by zefr-dumpinfo's report, the crash signature and the summary of
// a folder of dumps, so that all three see the same stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/ModuleImages.h"
#include "tools/minidump/StackWalk.h"

namespace minidump {

struct CrashContext {
    uint32_t threadId = 0;
    const Amd64Context* context = nullptr;  // the exception's; none when it is no x64 context
    // A dump that a host asked for without an exception of its own: the
    // library's made-up exception carries the request's kind as its code and
    // the request's code as its one parameter, at address 0, and the context
    // is the one captured on the thread that asked.
    bool onRequest = false;
    uint32_t requestKind = 0, requestCode = 0;
};

// Nothing for a dump without an exception stream.
std::optional<CrashContext> crashContext(const MinidumpFile& dump);

// The function that holds a module's code at an offset, as the module's
// names give it: demangled, without parameters; `start` is where its name
// begins. A return address is named by the call before it.
struct FunctionName {
    std::string name;
    uint64_t start = 0;  // offset of the name's address in the module
};
std::optional<FunctionName> functionAt(ModuleImages& images, const ModuleEntry& module, uint64_t offset,
                                       bool returnAddress);

struct NamedFrame {
    Frame frame;
    const ModuleEntry* module = nullptr;  // none when no module holds the address
    std::optional<FunctionName> function;
};
// A walk from the context, every frame named where it can be.
std::vector<NamedFrame> namedStack(const MinidumpFile& dump, const MemoryReader& memory, ModuleImages& images,
                                   const ThreadEntry* thread, const Amd64Context& start, WalkBudget* budget = nullptr);

// The crashing (or asking) thread's stack, walked from the crash's context;
// empty for a dump without one.
std::vector<NamedFrame> crashingStack(const MinidumpFile& dump, ModuleImages& images);

}  // namespace minidump
