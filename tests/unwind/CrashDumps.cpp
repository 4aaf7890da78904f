/*
 * Turns a CrashDumpSpec into the bytes of a minidump. Whatever a list entry points to (stack,
 * context, module name, memory range) is appended to the builder first, because the entry needs
 * the RVA that comes back; the finished list then becomes a stream. The thread and module streams
 * are written even when empty, the others only when the spec has something for them.
 */
#include "CrashDumps.h"

#include "tests/support/MinidumpBuilder.h"

namespace unwindtest {
namespace {

using zefr_test::MinidumpBuilder;
using zefr_test::Record;

constexpr uint32_t ContextSize = 1232;

// An x64 CONTEXT with the integer registers flagged valid.
std::vector<uint8_t> context(uint64_t rip, uint64_t rsp) {
    Record record;
    record.zeros(48).u32(0x10001F).u32(0x1FA0);
    record.u16(0x33).u16(0x2B).u16(0x2B).u16(0x53).u16(0x2B).u16(0x2B).u32(0x246);
    record.zeros(48);
    // Slot 4 is rsp in the x64 register order; the other fifteen stay zero.
    for (uint64_t i = 0; i < 16; ++i) record.u64(i == 4 ? rsp : 0);
    // The sixteen registers start at offset 120 and end at 248, where rip belongs. Its 8 bytes
    // bring the record to 256, so the zeros fill it to exactly ContextSize.
    record.u64(rip).zeros(ContextSize - 256);
    return record.bytes();
}

std::u16string utf16(const std::string& text) {
    // Paths of the tests are ASCII.
    return std::u16string(text.begin(), text.end());
}

}  // namespace

std::vector<uint8_t> buildCrashDump(const CrashDumpSpec& spec) {
    MinidumpBuilder builder;
    builder.setTimeDateStamp(spec.writtenAt);

    Record threads;
    threads.u32(static_cast<uint32_t>(spec.threads.size()));
    for (const DumpThread& thread : spec.threads) {
        Record stack;
        for (uint64_t word : thread.stack) stack.u64(word);
        const uint32_t stackRva = builder.append(stack.bytes());
        const uint32_t contextRva = builder.append(context(thread.rip, thread.rsp));
        threads.u32(thread.id).u32(0).u32(0).u32(0).u64(0x7FFDE000);
        // The size follows from the words given: 64 words make a range of 512 bytes from
        // stackStart.
        threads.u64(thread.stackStart).u32(static_cast<uint32_t>(stack.bytes().size())).u32(stackRva);
        threads.u32(ContextSize).u32(contextRva);
    }
    builder.addStream(3, threads.bytes());

    Record modules;
    modules.u32(static_cast<uint32_t>(spec.modules.size()));
    std::vector<uint32_t> nameRvas;
    for (const DumpModule& module : spec.modules) nameRvas.push_back(builder.appendString(utf16(module.path)));
    for (size_t i = 0; i < spec.modules.size(); ++i) {
        const DumpModule& module = spec.modules[i];
        modules.u64(module.base).u32(module.size).u32(0).u32(module.timeStamp).u32(nameRvas[i]);
        // VS_FIXEDFILEINFO: signature, structure version, file and product versions, the rest zero.
        if (module.productVersion) {
            modules.u32(0xFEEF04BD).u32(0x10000);
            modules.u32(module.productVersion->first).u32(module.productVersion->second);
            modules.u32(module.productVersion->first).u32(module.productVersion->second);
            // The six values above take 24 of the structure's 52 bytes. Both branches must add 52
            // in total, or every later field and entry would shift.
            modules.zeros(52 - 24);
        } else {
            modules.zeros(52);
        }
        modules.zeros(8).zeros(8).zeros(16);  // CodeView and misc records, reserved
    }
    builder.addStream(4, modules.bytes());

    if (spec.hasException) {
        // The exception gets a context of its own, so its registers can differ from those in the
        // crashing thread's entry.
        const uint32_t contextRva = builder.append(context(spec.exceptionRip, spec.exceptionRsp));
        Record exception;
        exception.u32(spec.exceptionThread).u32(0);
        exception.u32(spec.exceptionCode).u32(0).u64(0).u64(spec.exceptionRip).u32(0).u32(0);
        exception.zeros(15 * 8);
        exception.u32(ContextSize).u32(contextRva);
        builder.addStream(6, exception.bytes());
    }
    if (!spec.memory.empty()) {
        Record list;
        list.u32(static_cast<uint32_t>(spec.memory.size()));
        for (const auto& range : spec.memory) {
            Record words;
            for (uint64_t word : range.second) words.u64(word);
            const uint32_t rva = builder.append(words.bytes());
            list.u64(range.first).u32(static_cast<uint32_t>(words.bytes().size())).u32(rva);
        }
        builder.addStream(5, list.bytes());
    }
    if (spec.processCreatedAt) {
        Record misc;
        // The record starts with its own size, six values of 4 bytes; the flags 0x3 mark the
        // process id and the times as valid.
        misc.u32(24).u32(0x3).u32(4242).u32(*spec.processCreatedAt).u32(1).u32(1);
        builder.addStream(15, misc.bytes());
    }
    return builder.build();
}

}  // namespace unwindtest
