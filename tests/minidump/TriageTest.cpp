// zefr-dumpinfo's triage: the summary line, the registers and the stack scan
// of the crashing thread, the system and process streams, module versions and
// PDB identifiers, and the JSON form of all of it, on a hand-built crash dump
// whose every value is known.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "DumpTestSupport.h"
#include "tools/minidump/MinidumpFile.h"

using namespace minidumptest;

namespace {

constexpr uint32_t CrashThreadId = 77;
// Lies above 4 GiB, so an address cut to 32 bits would fail the comparisons. With its size of
// 0x10000 the module covers 0x140000000 to 0x14000FFFF.
constexpr uint64_t ImageBase = 0x140000000;
constexpr uint64_t FaultAddress = ImageBase + 0x1234;
constexpr uint64_t StackStart = 0x10000;
constexpr uint64_t StackPointer = StackStart + 0x10;
// The bytes as they lie in the file. The first three GUID fields are little-endian: 57 BA 38 C7
// reads C738BA57, DF 44 reads 44DF and 9E 42 reads 429E. The last eight bytes are printed in
// order.
const uint8_t PdbGuid[16] = {0x57, 0xBA, 0x38, 0xC7, 0xDF, 0x44, 0x9E, 0x42,
                             0x41, 0xEE, 0x62, 0x0C, 0xC9, 0xD1, 0x71, 0xA4};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An x64 CONTEXT of 1232 bytes: rax = 0x11, ..., r15 = 0x11 * 16, and the
// given instruction and stack pointers.
std::vector<uint8_t> context(uint64_t rip, uint64_t rsp) {
    // The fields up to and including rip take 48 + 8 + 16 + 48 + 16 * 8 + 8 = 256 bytes. The zeros
    // after them fill up to the 1232 bytes that the thread and exception records state as the
    // context's size.
    Record record;
    record.zeros(48).u32(0x10001F).u32(0x1FA0);
    record.u16(0x33).u16(0x2B).u16(0x2B).u16(0x53).u16(0x2B).u16(0x2B).u32(0x10246);
    record.zeros(48);
    // The registers stand in the order rax, rcx, rdx, rbx, rsp, so index 4 is the stack pointer.
    // The others get values that differ, such as 0x110 for r15 at i = 15, so a mix-up of two
    // registers would show.
    for (uint64_t i = 0; i < 16; ++i) record.u64(i == 4 ? rsp : 0x11 * (i + 1));
    record.u64(rip).zeros(1232 - 256);
    return record.bytes();
}

// The crashing thread's stack: words below the stack pointer, words that are
// no module's, a word in the module's headers, and two return addresses.
std::vector<uint8_t> stack() {
    // The memory starts at 0x10000 and the scan at 0x10010. It passes over 0x12345678 there, takes
    // 0x140002000 at 0x10018, passes over the header address at 0x10020 and takes 0x140003ABC at
    // 0x10028.
    Record record;
    record.u64(ImageBase + 0x1111).u64(ImageBase + 0x1112);  // below the stack pointer
    record.u64(0x12345678);                                  // in no module
    record.u64(ImageBase + 0x2000);                          // a return address
    record.u64(ImageBase + 0x10);                            // the headers, not code
    record.u64(ImageBase + 0x3ABC);                          // a return address
    // Six words of 8 bytes stand above, so this brings the block to 0x100 bytes, the stack size
    // given in the thread list. Zeros lie in no module and add no frames.
    record.zeros(0x100 - 6 * 8);
    return record.bytes();
}

// A dump that a host asked for: the made-up exception (code = kind, one
// parameter = the request's code, address 0, no thread) and the thread ids
// stream, whose writer is the thread that asked.
struct Request {
    uint32_t kind, code, writerThreadId;
};

// With writerThread, a second thread that has the exception's context as
// its own, as Wine's writer gives the thread that writes the dump.
constexpr uint32_t WriterThreadId = 78;
// The second stack covers 0x30000 to 0x300FF, which leaves the shared context's stack pointer,
// 0x10010, outside it.
constexpr uint64_t WriterStackStart = 0x30000;

// Appends the stack, the context and the strings first, because the stream records refer to them
// by the RVAs that append returns. A request swaps the access violation for a made-up exception
// and adds the thread ids stream.
std::vector<uint8_t> crashDump(uint32_t memoryRanges, const Request* request = nullptr, bool writerThread = false) {
    MinidumpBuilder builder;
    uint32_t stackRva = builder.append(stack());
    uint32_t contextRva = builder.append(context(FaultAddress, StackPointer));
    uint32_t nameRva = builder.appendString(u"C:\\app\\host.exe");
    uint32_t servicePackRva = builder.appendString(u"Service Pack 9");
    // A CodeView record: signature, GUID, a 4-byte age of 5 and the zero-terminated PDB name, 4 +
    // 16 + 4 + 9 = 33 bytes in all. The module entry below states this size and the record's RVA.
    std::vector<uint8_t> cv = {'R', 'S', 'D', 'S'};
    cv.insert(cv.end(), PdbGuid, PdbGuid + 16);
    cv.insert(cv.end(), {5, 0, 0, 0});
    for (char c : std::string("host.pdb")) cv.push_back(static_cast<uint8_t>(c));
    cv.push_back(0);
    uint32_t cvRva = builder.append(cv);

    Record threads;
    threads.u32(writerThread ? 2 : 1).u32(CrashThreadId).u32(0).u32(0).u32(0).u64(0x7FFDE000);
    threads.u64(StackStart).u32(0x100).u32(stackRva).u32(1232).u32(contextRva);
    if (writerThread) {
        threads.u32(WriterThreadId).u32(0).u32(0).u32(0).u64(0x7FFDD000);
        threads.u64(WriterStackStart).u32(0x100).u32(stackRva).u32(1232).u32(contextRva);
    }
    builder.addStream(minidump::ThreadListStreamType, threads.bytes());

    Record modules;
    modules.u32(1).u64(ImageBase).u32(0x10000).u32(0xABCD).u32(0x5F000000).u32(nameRva);
    modules.u32(0xFEEF04BD).u32(0x10000).u32(0x00010002).u32(0x00030004).u32(0x00010002).u32(0x00030000);
    // Seven more words complete the 13 of VS_FIXEDFILEINFO. With another count, the PDB record's
    // size and RVA that follow would be read from the wrong place.
    modules.zeros(7 * 4);
    modules.u32(static_cast<uint32_t>(cv.size())).u32(cvRva).zeros(8 + 16);
    builder.addStream(minidump::ModuleListStreamType, modules.bytes());

    Record exception;
    if (request) {
        // The thread id and the address are 0 here: the asking thread's id is in the stream added
        // below, and rip in the context gives the place.
        exception.u32(0).u32(0).u32(request->kind).u32(0).u64(0).u64(0).u32(1).u32(0);
        // The record has 15 parameter slots whatever its count says: one used and 14 zeros here,
        // two used and 13 zeros for the access violation.
        exception.u64(request->code).zeros(14 * 8);
        Record threadIds;
        threadIds.u32(3).u32(request->writerThreadId).u32(0);
        builder.addStream(minidump::ThreadIdsStreamType, threadIds.bytes());
    } else {
        exception.u32(CrashThreadId).u32(0).u32(0xC0000005).u32(0).u64(0).u64(FaultAddress).u32(2).u32(0);
        // For an access violation the first parameter is the kind of access, 1 for a write, and
        // the second is the address touched. The summary line turns them into "writing
        // 0x0000000000000010".
        exception.u64(1).u64(0x10).zeros(13 * 8);
    }
    exception.u32(1232).u32(contextRva);
    builder.addStream(minidump::ExceptionStreamType, exception.bytes());

    Record systemInfo;
    systemInfo.u16(9).u16(6).u16(0x9E0A);
    std::vector<uint8_t> sys = systemInfo.bytes();
    sys.push_back(4);  // processors
    sys.push_back(1);  // workstation
    Record rest;
    rest.u32(10).u32(0).u32(19045).u32(2).u32(servicePackRva).u16(0x100).u16(0).zeros(24);
    sys.insert(sys.end(), rest.bytes().begin(), rest.bytes().end());
    builder.addStream(minidump::SystemInfoStreamType, sys);

    Record misc;
    // 1709251199 is 2024-02-29 23:59:59 UTC, the last second of a leap day, so a slip in the
    // calendar arithmetic would show as another date.
    misc.u32(24).u32(3).u32(4321).u32(1709251199).u32(2).u32(1);
    builder.addStream(minidump::MiscInfoStreamType, misc.bytes());

    Record memory;
    uint32_t byteRva = builder.append(std::vector<uint8_t>(16, 0));
    memory.u32(memoryRanges);
    // The ranges start 0x1000 apart but share the same 16 bytes of the file, so 30 of them are
    // reported as 480 bytes.
    for (uint32_t i = 0; i < memoryRanges; ++i) memory.u64(0x200000 + 0x1000 * i).u32(16).u32(byteRva);
    builder.addStream(minidump::MemoryListStreamType, memory.bytes());
    return builder.build();
}

std::wstring quote(const std::wstring& path) { return L"\"" + path + L"\""; }

// Every address-like member of the JSON report, wherever it is, is a string of
// 0x and 16 lower-case digits.
void expectAddressesWrittenAlike(const JsonValue& value, const std::string& where) {
    static const std::regex addressForm("0x[0-9a-f]{16}");
    static const char* const addressKeys[] = {"address", "accessAddress", "base", "start", "stackStart", "stackAddress",
                                              "teb",     "rip",           "rsp",  "rax",   "r15"};
    // Goes down into each member whether or not its key is in the list; array items have no key
    // and are only descended into. A null address is let through. A failed expectation does not
    // stop the walk, so one run lists all the badly written addresses.
    for (const auto& member : value.members) {
        for (const char* key : addressKeys)
            if (member.first == key && !member.second.isNull()) {
                EXPECT_EQ(member.second.kind, JsonValue::Kind::String) << where << "." << key;
                EXPECT_TRUE(std::regex_match(member.second.text, addressForm))
                    << where << "." << key << " = " << member.second.text;
            }
        expectAddressesWrittenAlike(member.second, where + "." + member.first);
    }
    for (size_t i = 0; i < value.items.size(); ++i)
        expectAddressesWrittenAlike(value.items[i], where + "[" + std::to_string(i) + "]");
}

}  // namespace

TEST(DumpInfoTriage, TextReportOpensWithTheCrashAndItsThread) {
    TemporaryDirectory folder;
    std::wstring path = folder.file(L"crash.dmp");
    writeFileBytes(path, crashDump(30));

    ToolResult text = runDumpInfo(quote(path));
    ASSERT_EQ(text.exitCode, 0u) << text.err;
    std::string firstLine = text.out.substr(0, text.out.find('\n'));
    // Joins several streams: the code and the access come from the exception, the module's name
    // from the module list, and the offset is 0x140001234 - 0x140000000 = 0x1234.
    EXPECT_EQ(firstLine, "EXCEPTION_ACCESS_VIOLATION (0xc0000005) writing 0x0000000000000010 at host.exe+0x1234 "
                         "(0x0000000140001234) in thread 77");

    // The sections come in triage order.
    size_t registers = text.out.find("Registers of thread 77");
    size_t stackSection = text.out.find("Stack of thread 77");
    size_t system = text.out.find("\nSystem\n");
    size_t process = text.out.find("\nProcess\n");
    size_t modules = text.out.find("\nModules (1)");
    size_t header = text.out.find("\nHeader\n");
    // npos is the largest size_t, so a missing stack, system, process or modules section fails the
    // comparison where it stands on the left.
    ASSERT_NE(registers, std::string::npos) << text.out;
    EXPECT_LT(registers, stackSection);
    EXPECT_LT(stackSection, system);
    EXPECT_LT(system, process);
    EXPECT_LT(process, modules);
    EXPECT_LT(modules, header);

    for (const char* part :
         {"rax 0x0000000000000011", "rsp 0x0000000000010010", "r15 0x0000000000000110",
          "rip 0x0000000140001234  host.exe+0x1234", "eflags 0x00010246", "#0   0x0000000140001234  host.exe+0x1234",
          "instruction pointer", "processor       AMD64 (architecture 9), level 6, revision 0x9e0a, 4 processors",
          "windows         10.0 build 19045, workstation", "\"Service Pack 9\"", "process id      4321",
          "created         2024-02-29 23:59:59 UTC", "1.2.3.4",
          "pdb host.pdb  {C738BA57-44DF-429E-41EE-620CC9D171A4}  age 5", "*         77",
          "code            0xc0000005 EXCEPTION_ACCESS_VIOLATION"})
        EXPECT_TRUE(contains(text.out, part)) << "missing " << part << "\n" << text.out;

    // The scan starts at the stack pointer and takes only addresses in the
    // module's code.
    std::string stackText = text.out.substr(stackSection, system - stackSection);
    EXPECT_TRUE(contains(stackText, "#1   0x0000000140002000  host.exe+0x2000"));
    EXPECT_TRUE(contains(stackText, "scanned at 0x0000000000010018"));
    EXPECT_TRUE(contains(stackText, "#2   0x0000000140003abc  host.exe+0x3abc"));
    EXPECT_TRUE(contains(stackText, "scanned at 0x0000000000010028"));
    // The frames are numbered 0 to 2, so a "#3 " would mean that the scan took a word it has to
    // reject. The space after "+0x10" below keeps a longer offset that begins with the same digits
    // from matching.
    EXPECT_FALSE(contains(stackText, "#3 ")) << stackText;
    EXPECT_FALSE(contains(stackText, "+0x1111")) << stackText;
    EXPECT_FALSE(contains(stackText, "host.exe+0x10 ")) << stackText;

    // At most 20 ranges unless told otherwise.
    EXPECT_TRUE(contains(text.out, "Memory ranges (30, 480 bytes)"));
    // 30 ranges less the 20 shown leave 10; with "--ranges 5" below, 25 are left.
    EXPECT_TRUE(contains(text.out, "  ... 10 more"));
    ToolResult all = runDumpInfo(L"--ranges all " + quote(path));
    EXPECT_FALSE(contains(all.out, "  ... ")) << all.out;
    ToolResult five = runDumpInfo(L"--ranges 5 " + quote(path));
    EXPECT_TRUE(contains(five.out, "  ... 25 more"));
}

TEST(DumpInfoTriage, JsonCarriesTheSameTriageAndHonoursRanges) {
    TemporaryDirectory folder;
    std::wstring path = folder.file(L"crash.dmp");
    writeFileBytes(path, crashDump(30));

    ToolResult json = runDumpInfo(L"--json " + quote(path));
    ASSERT_EQ(json.exitCode, 0u) << json.err;
    JsonValue report = parseJson(json.out);
    EXPECT_EQ(report["formatVersion"].number, 4);
    EXPECT_EQ(report["summary"].text, "EXCEPTION_ACCESS_VIOLATION (0xc0000005) writing 0x0000000000000010 at "
                                      "host.exe+0x1234 (0x0000000140001234) in thread 77");
    const JsonValue& crash = report["crash"];
    EXPECT_EQ(crash["threadId"].number, CrashThreadId);
    EXPECT_EQ(crash["code"].number, 0xC0000005u);
    EXPECT_EQ(crash["name"].text, "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(crash["module"].text, "C:\\app\\host.exe");
    EXPECT_EQ(crash["offset"].number, 0x1234);
    EXPECT_EQ(crash["access"].text, "writing");
    EXPECT_EQ(crash["accessAddress"].text, "0x0000000000000010");
    EXPECT_EQ(report["registers"]["rip"].text, "0x0000000140001234");
    EXPECT_EQ(report["registers"]["eflags"].number, 0x10246);

    const JsonValue& frames = report["stack"];
    ASSERT_EQ(frames.items.size(), 3u);
    EXPECT_EQ(frames[0]["foundBy"].text, "context");
    EXPECT_EQ(frames[1]["foundBy"].text, "scan");
    EXPECT_EQ(frames[1]["offset"].number, 0x2000);
    EXPECT_EQ(frames[1]["stackAddress"].text, "0x0000000000010018");
    EXPECT_EQ(frames[2]["offset"].number, 0x3ABC);
    // No image of host.exe here: no names, and the frames are the scan's.
    EXPECT_TRUE(frames[1]["function"].isNull());
    // stackAddress is where the return address lies, and stackPointer is the value once that word
    // is popped: 0x10018 + 8 = 0x10020.
    EXPECT_EQ(frames[1]["stackPointer"].text, "0x0000000000010020");
    const JsonValue& stacks = report["threadStacks"];
    ASSERT_EQ(stacks.items.size(), 1u);
    EXPECT_EQ(stacks[0]["threadId"].number, CrashThreadId);
    EXPECT_TRUE(stacks[0]["crashing"].boolean);
    ASSERT_EQ(stacks[0]["frames"].items.size(), 3u);
    EXPECT_EQ(stacks[0]["frames"][2]["stackAddress"].text, "0x0000000000010028");

    EXPECT_EQ(report["system"]["buildNumber"].number, 19045);
    EXPECT_EQ(report["system"]["processorArchitectureName"].text, "AMD64");
    EXPECT_EQ(report["process"]["processId"].number, 4321);
    const JsonValue& module = report["modules"][0];
    EXPECT_EQ(module["fileVersion"].text, "1.2.3.4");
    EXPECT_EQ(module["productVersion"].text, "1.2.3.0");
    EXPECT_EQ(module["pdb"]["name"].text, "host.pdb");
    EXPECT_EQ(module["pdb"]["guid"].text, "{C738BA57-44DF-429E-41EE-620CC9D171A4}");
    EXPECT_EQ(module["pdb"]["age"].number, 5);
    // The GUID's digits without braces and dashes, followed by the age, 5.
    EXPECT_EQ(module["pdb"]["symbolKey"].text, "C738BA5744DF429E41EE620CC9D171A45");

    EXPECT_EQ(report["memoryRangeCount"].number, 30);
    EXPECT_EQ(report["memory"].items.size(), 30u);
    expectAddressesWrittenAlike(report, "report");

    // The limit cuts the "memory" list while memoryRangeCount keeps the dump's total. The two
    // options are given in one order here and in the other below.
    JsonValue limited = parseJson(runDumpInfo(L"--json --ranges 4 " + quote(path)).out);
    EXPECT_EQ(limited["memoryRangeCount"].number, 30);
    EXPECT_EQ(limited["memory"].items.size(), 4u);
    JsonValue none = parseJson(runDumpInfo(L"--ranges 0 --json " + quote(path)).out);
    EXPECT_TRUE(none["memory"].items.empty());
}

TEST(DumpInfoTriage, DumpWithoutExceptionSaysSoFirst) {
    TemporaryDirectory folder;
    std::wstring path = folder.file(L"plain.dmp");
    MinidumpBuilder builder;
    // Nothing was added to the builder, so the dump has no streams. The tool still has to exit
    // with 0 and say what is absent.
    writeFileBytes(path, builder.build());
    ToolResult text = runDumpInfo(quote(path));
    ASSERT_EQ(text.exitCode, 0u) << text.err;
    EXPECT_EQ(text.out.substr(0, text.out.find('\n')), "No exception recorded: 0 threads, 0 modules");
    EXPECT_FALSE(contains(text.out, "Registers of thread"));
    JsonValue report = parseJson(runDumpInfo(L"--json " + quote(path)).out);
    EXPECT_TRUE(report["crash"].isNull());
    EXPECT_TRUE(report["registers"].isNull());
    EXPECT_TRUE(report["stack"].items.empty());
    EXPECT_TRUE(report["system"].isNull());
}

TEST(DumpInfoTriage, RealDumpNamesTheRaisingModuleAndThread) {
    TemporaryDirectory folder;
    std::wstring path = folder.file(L"self.dmp");
    // The raising address is not a fixed value, so the expected line is put together from what
    // writeSelfDump returned and from the module list read back here.
    SelfDumpResult written = writeSelfDump(path, {true, false, false});
    minidump::MinidumpFile dump = minidump::readMinidumpFile(path);
    const minidump::ModuleEntry* raising = dump.moduleAt(written.exceptionAddress);
    ASSERT_NE(raising, nullptr);
    // npos + 1 wraps to 0, so a name without a backslash is kept whole.
    std::wstring name = raising->name.substr(raising->name.find_last_of(L'\\') + 1);

    ToolResult text = runDumpInfo(quote(path));
    ASSERT_EQ(text.exitCode, 0u) << text.err;
    char place[80], address[24], thread[24];
    std::snprintf(place, sizeof place, "%s+0x%llx", narrowText(name).c_str(),
                  static_cast<unsigned long long>(written.exceptionAddress - raising->base));
    std::snprintf(address, sizeof address, "0x%016llx", static_cast<unsigned long long>(written.exceptionAddress));
    std::snprintf(thread, sizeof thread, " in thread %u", written.dumpingThreadId);
    // With the raising module's image at hand, the function's name comes
    // first and the module offset follows; without, the address does.
    const std::string firstLine = text.out.substr(0, text.out.find('\n'));
    // The function's name itself is not checked: the prefix up to "!" picks the form, and then the
    // place in brackets and the thread must follow somewhere in the line.
    const std::string named = "exception 0xe0471234 at " + narrowText(name) + "!";
    if (firstLine.compare(0, named.size(), named) == 0)
        EXPECT_NE(firstLine.find(std::string(" (") + place + ")" + thread), std::string::npos) << firstLine;
    else
        EXPECT_EQ(firstLine, std::string("exception 0xe0471234 at ") + place + " (" + address + ")" + thread);
    EXPECT_TRUE(contains(text.out, "\nSystem\n  processor       AMD64")) << text.out;
}

TEST(DumpInfoTriage, DumpOnRequestNamesItsKindCodeAndTheAskingThread) {
    TemporaryDirectory folder;
    std::wstring path = folder.file(L"request.dmp");
    const Request request{5, 42, CrashThreadId};
    writeFileBytes(path, crashDump(1, &request));

    ToolResult text = runDumpInfo(quote(path));
    ASSERT_EQ(text.exitCode, 0u) << text.err;
    EXPECT_EQ(text.out.substr(0, text.out.find('\n')),
              "Dump on request (kind 5, code 0x0000002a) asked at host.exe+0x1234 in thread 77");
    // The asking thread's stack is scanned like a crashing thread's.
    EXPECT_TRUE(contains(text.out, "#1   0x0000000140002000  host.exe+0x2000")) << text.out;

    JsonValue report = parseJson(runDumpInfo(L"--json " + quote(path)).out);
    EXPECT_TRUE(report["crash"]["onRequest"].boolean);
    EXPECT_EQ(report["crash"]["requestKind"].number, 5);
    EXPECT_EQ(report["crash"]["requestCode"].number, 42);
    EXPECT_EQ(report["crash"]["threadId"].number, CrashThreadId);
    // The kind stands in the exception code's field, yet it must not be given an exception's name.
    EXPECT_TRUE(report["crash"]["name"].isNull());
}

TEST(DumpInfoTriage, EveryThreadsStackWithThreadsAllAndAlwaysInJson) {
    TemporaryDirectory folder;
    std::wstring path = folder.file(L"threads.dmp");
    writeFileBytes(path, crashDump(1, nullptr, true));

    ToolResult crashingOnly = runDumpInfo(quote(path));
    ASSERT_EQ(crashingOnly.exitCode, 0u) << crashingOnly.err;
    EXPECT_TRUE(contains(crashingOnly.out, "Stack of thread 77 (from the exception's context"));
    EXPECT_FALSE(contains(crashingOnly.out, "Stack of thread 78")) << crashingOnly.out;

    ToolResult all = runDumpInfo(L"--threads all " + quote(path));
    ASSERT_EQ(all.exitCode, 0u) << all.err;
    size_t crashing = all.out.find("Stack of thread 77 (from the exception's context");
    size_t writer =
        all.out.find("Stack of thread 78 (from its own context, whose stack pointer lies outside the thread's stack)");
    // With writer known to be found, the comparison below also fails when crashing is npos.
    ASSERT_NE(writer, std::string::npos) << all.out;
    EXPECT_LT(crashing, writer);

    JsonValue report = parseJson(runDumpInfo(L"--json " + quote(path)).out);
    const JsonValue& stacks = report["threadStacks"];
    ASSERT_EQ(stacks.items.size(), 2u);
    EXPECT_EQ(stacks[0]["threadId"].number, CrashThreadId);
    // Both threads carry the stack pointer 0x10010. It lies within 0x10000 to 0x100FF, the stack
    // of thread 77, so only thread 78 is marked as off its stack.
    EXPECT_FALSE(stacks[0]["contextOffStack"].boolean);
    EXPECT_EQ(stacks[1]["threadId"].number, WriterThreadId);
    EXPECT_FALSE(stacks[1]["crashing"].boolean);
    EXPECT_TRUE(stacks[1]["contextOffStack"].boolean);
    // Frame 0 is the context's instruction pointer, so it is there even when the stack pointer
    // lies elsewhere.
    EXPECT_EQ(stacks[1]["frames"][0]["address"].text, "0x0000000140001234");
}
