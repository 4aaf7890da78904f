// The callback given to the system's minidump writer. It does two things:
// hands out the one memory range around the instruction pointer that a dump
// may carry, and counts the writer's calls, which shows the handler thread's
// requester that the writer still moves on. The in-process writer passes it
// when a dump has a range or its progress is watched.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstdint>

namespace ZEFR {

// The one extra memory range a dump may carry, and the counter that the
// callback's calls advance to show progress; lives on the writing stack.
struct MemoryRange {
    uint64_t base;
    uint32_t size;
    bool handedOut;  // also true from the start when there is no range
    volatile LONG* steps = nullptr;
};

// Prepares the range of at most 256 bytes around the instruction pointer,
// within the committed region that holds it. False when the address is not in
// committed memory. Allocates nothing.
bool prepareMemoryRange(uint64_t instructionPointer, MemoryRange& range) noexcept;

// Includes every module and thread, hands out the memory range (when it is
// not handed out already) once, never cancels, and declines everything else.
// Every call with an input advances the counter, when the range has one.
BOOL CALLBACK minidumpWriterCallback(PVOID parameter, const PMINIDUMP_CALLBACK_INPUT input,
                                     PMINIDUMP_CALLBACK_OUTPUT output);

}  // namespace ZEFR
