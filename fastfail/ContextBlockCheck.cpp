/*
 * Copies the block out of the other process in one read, then checks that local copy field by
 * field, so the process cannot change a value between its check and its use. The first check that
 * fails decides the ContextProblem returned. The caller's context is filled only after the last
 * check has passed.
 */
#include "fastfail/ContextBlockCheck.h"

#include "fastfail/FastFailContext.h"
#include "handler/HandlerTypes.h"
#include "placement/DumpPlacement.h"

namespace ZEFR::fastfail {

// The registration refuses what the check would refuse.
static_assert(FastFailDirectoryLimit == placement::MaximumDumpDirectoryLength, "one limit for dump directories");

namespace {

// The limit is 260 - 1 - 1 - 36 - 4 = 218, below the field's 260 characters, so reading
// dumpDirectory[length] stays inside the array.
bool checkDirectoryLength(const FastFailContextBlock& block) {
    uint32_t length = block.dumpDirectoryLength;
    if (length == 0 || length > FastFailDirectoryLimit) return false;
    for (uint32_t i = 0; i < length; ++i)
        if (block.dumpDirectory[i] == L'\0') return false;
    // With the loop, this makes the length exact: "abc" passes with 3, but fails with 2 or 4.
    return block.dumpDirectory[length] == L'\0';
}

}  // namespace

ContextProblem readContextBlock(HANDLE process, const void* address, CheckedContext& context) {
    // A reused context keeps nothing from an earlier call when this one fails.
    context = CheckedContext();
    if (address == nullptr) return ContextProblem::Unreadable;
    FastFailContextBlock block = {};
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, address, &block, sizeof(block), &read) || read != sizeof(block))
        return ContextProblem::Unreadable;
    if (block.magic != FastFailContextMagic || block.size != sizeof(block)) return ContextProblem::NotABlock;
    if (block.dumpType != NormalDumpType && block.dumpType != FullDumpType) return ContextProblem::BadDumpType;
    if (block.crashDumped != FastFailCrashNotDumped && block.crashDumped != FastFailCrashDumped)
        return ContextProblem::BadCrashDumped;
    if (!isDumpIdText(block.nextDumpId)) return ContextProblem::BadDumpId;
    if (!checkDirectoryLength(block)) return ContextProblem::BadDirectoryLength;
    std::wstring normalized;
    if (placement::checkDirectoryField(block.dumpDirectory, FastFailDirectoryCapacity, normalized) !=
        placement::DirectoryProblem::None)
        return ContextProblem::BadDirectory;

    context.dumpDirectory = normalized;
    context.dumpId.assign(block.nextDumpId, FastFailDumpIdLength);
    context.dumpType = block.dumpType;
    context.crashDumped = block.crashDumped == FastFailCrashDumped;
    return ContextProblem::None;
}

}  // namespace ZEFR::fastfail
