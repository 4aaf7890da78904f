// Reads a crashed process's context block and checks every field of it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace ZEFR::fastfail {

struct CheckedContext {
    std::wstring dumpDirectory;  // normal form, absolute
    std::wstring dumpId;         // 36 lower-case hexadecimal digits and hyphens
    uint32_t dumpType = 0;
    bool crashDumped = false;
};

enum class ContextProblem {
    None,
    Unreadable,      // no block of that size at the address
    NotABlock,       // wrong mark or size: the process did not register
    BadDumpType,     // neither of the two the library writes
    BadCrashDumped,  // neither of the two values
    BadDumpId,       // not 36 characters of an id, or not terminated after them
    BadDirectoryLength,
    BadDirectory,  // refused by the crash server's rules for dump directories
};

// Reads the block at the address in the process and checks it.
ContextProblem readContextBlock(HANDLE process, const void* address, CheckedContext& context);

}  // namespace ZEFR::fastfail
