// The crashing thread's stack as a dump holds it, read with the project's
// reader: the thread's entry in the thread list, and the frames walked from
// the exception's context over that thread's dumped stack, each with its
// module and function name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/StackWalk.h"

namespace zefr_test {

struct NamedFrame {
    uint64_t instruction = 0;
    minidump::FrameOrigin origin = minidump::FrameOrigin::Context;
    std::string module;    // the file name, empty outside every module
    std::string function;  // empty when no name is known
};

struct CrashingStack {
    const minidump::ThreadEntry* thread = nullptr;  // the exception's thread in the thread list, or null
    bool coversExceptionStackPointer = false;       // its dumped stack holds the exception's rsp
    std::vector<NamedFrame> frames;                 // empty without the thread or the exception's context
};

// Walks the exception thread's stack from the exception's context.
CrashingStack crashingStack(const minidump::MinidumpFile& dump);

// The frames unwound (not scanned) through the function, in the module.
size_t unwoundFramesIn(const CrashingStack& stack, const std::string& module, const std::string& function);

// One line per frame, for failure messages.
std::string describe(const CrashingStack& stack);

}  // namespace zefr_test
