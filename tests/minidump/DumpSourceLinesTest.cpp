// zefr-dumpinfo.exe on real and hand-built dumps: the demo's crash with the
// file and line of its source in the text and the JSON, and a dump whose
// module list names a pipe, a share and a device, none of which the reader
// opens.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "DumpTestSupport.h"
#include "SymbolTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/PeImage.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace minidumptest;

namespace {

// The text after the prefix on the last line that starts with it.
std::string lastLineAfter(const std::string& output, const std::string& prefix) {
    // Each match overwrites the one before, so the last one wins; without a match the result is
    // empty.
    std::string found;
    for (size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1)) {
        // A match in the middle of a line does not count: it must open the output or follow a line
        // feed.
        if (at != 0 && output[at - 1] != '\n') continue;
        // Stops at CR as well as LF, so output with CR LF line ends leaves no stray CR in the
        // result. A last line without an end runs to the end of the text.
        const size_t end = output.find_first_of("\r\n", at);
        found =
            output.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
    }
    return found;
}

// The line under frame #N of the crashing thread's stack: its "FILE:LINE".
std::string sourceLineOfFrame(const std::string& report, size_t frame) {
    // The space after the number keeps frame 1 from matching "#10". The first match in the report
    // is taken.
    const std::string mark = "  #" + std::to_string(frame) + " ";
    const size_t at = report.find(mark);
    if (at == std::string::npos) return std::string();
    const size_t next = report.find('\n', at);
    // A source line is indented by at least nine spaces. When the next line is another frame,
    // which starts with "  #", the frame has no source line and the result is empty.
    if (next == std::string::npos || report.compare(next + 1, 9, "         ") != 0) return std::string();
    // Skips the line feed and the nine spaces. Without a further line feed the length is huge and
    // substr cuts it to the text's end.
    const size_t start = next + 10, end = report.find('\n', start);
    return report.substr(start, end - start);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The length is compared first, as the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Runs the demo so that it crashes and writes a dump into the folder, takes the dump's path from
// its output, then compares the reported lines with the demo's source.
TEST(DumpSourceLines, TheDemosCrashShowsTheFileAndLineOfItsSource) {
    TemporaryDirectory dumps(L"zefr-demo");
    const zefr_test::ChildResult run =
        zefr_test::runChild(zefr_test::programBesideThisOne(L"zefr_demo.exe"), {dumps.path()}, 180000);
    const std::string crashDump = lastLineAfter(run.output, "zefr demo: crash dump: ");
    // Without the path there is nothing to read; the demo's own output then explains the failure.
    ASSERT_FALSE(crashDump.empty()) << run.describe();

    // The lines as the source has them: the store through the null pointer
    // in crash(), and wmain's call of crash().
    const std::wstring source = symboltest::sourceFile(L"samples/demo/DemoHost.cpp");
    // The line numbers are looked up in the source, so edits that move the code do not break the
    // test.
    const uint32_t store = symboltest::lineHolding(source, "*target = 42;");
    // The semicolon keeps the definition of crash() from matching.
    const uint32_t call = symboltest::lineHolding(source, "    crash();");
    // 0 stands for a text that was not found, and no comparison below would mean anything with it.
    ASSERT_NE(store, 0u);
    ASSERT_NE(call, 0u);

    const ToolResult text = runDumpInfo(L"\"" + zefr_test::wideText(crashDump) + L"\"");
    ASSERT_EQ(text.exitCode, 0u) << text.err;
    const std::string frame0 = sourceLineOfFrame(text.out, 0), frame1 = sourceLineOfFrame(text.out, 1);
    EXPECT_TRUE(endsWith(frame0, "samples/demo/DemoHost.cpp:" + std::to_string(store))) << text.out;
    // A caller's frame holds a return address, which points past the call and may already belong
    // to the next line; the report must show the line of the call itself.
    EXPECT_TRUE(endsWith(frame1, "samples/demo/DemoHost.cpp:" + std::to_string(call))) << text.out;
    EXPECT_NE(text.out.find("  #0   0x"), std::string::npos);
    EXPECT_NE(text.out.find("(anonymous namespace)::crash+0x"), std::string::npos) << text.out;
    // The summary of the crash must repeat frame 0's source line exactly.
    EXPECT_NE(text.out.find("\nLine: " + frame0 + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("      lines DWARF line table from "), std::string::npos) << text.out;

    const ToolResult json = runDumpInfo(L"--json \"" + zefr_test::wideText(crashDump) + L"\"");
    ASSERT_EQ(json.exitCode, 0u) << json.err;
    const JsonValue report = parseJson(json.out);
    EXPECT_EQ(report["formatVersion"].number, 4);
    const JsonValue& stack = report["stack"];
    ASSERT_GE(stack.items.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // crash() must appear as a frame of its own, with wmain as the next one, not as code
        // inlined into it.
        EXPECT_FALSE(stack[i]["inlined"].boolean);
        EXPECT_TRUE(endsWith(stack[i]["file"].text, "samples/demo/DemoHost.cpp")) << stack[i]["file"].text;
        EXPECT_EQ(stack[i]["line"].number, i == 0 ? store : call);
    }
    EXPECT_EQ(stack[0]["function"].text, "(anonymous namespace)::crash");
    EXPECT_EQ(report["crash"]["line"].number, store);
}

TEST(RecordedPathsInADump, APipeAShareAndADeviceTheDumpNamesAreNotOpened) {
    // A pipe that the test serves, to see whether the reader connects.
    const std::wstring pipeName = L"\\\\.\\pipe\\zefr-symbols-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(GetTickCount64());
    // Overlapped mode lets the test offer the pipe and go on, since a blocking connect would wait
    // here for a client. The process id and tick count in the name keep runs at the same time
    // apart.
    velmor::lumo::osdep::UniqueHandle pipe(CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                            PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(pipe);
    // Manual reset and not signalled at first: once a client connects the event stays set, so a
    // connection during any run of the tool is still seen afterwards.
    velmor::lumo::osdep::UniqueHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped = {};
    overlapped.hEvent = connected.get();
    // An overlapped connect that returns FALSE with ERROR_IO_PENDING is waiting for a client, so
    // nobody has connected yet.
    ASSERT_FALSE(ConnectNamedPipe(pipe.get(), &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    // The fault lies in the module named by the pipe; the stack holds
    // addresses of the share's and the device's modules.
    constexpr uint64_t PipeBase = 0x140000000, ShareBase = 0x150000000, DeviceBase = 0x160000000;
    constexpr uint64_t StackStart = 0x10000;
    MinidumpBuilder builder;
    Record stack;
    // Offsets 0x1100 and 0x1200 are below the module size of 0x10000, so the two words are
    // 0x150001100 in the share's module and 0x160001200 in the device's. Zeros fill the stack up
    // to 0x100 bytes.
    stack.u64(ShareBase + 0x1100).u64(DeviceBase + 0x1200).zeros(0x100 - 16);
    const uint32_t stackRva = builder.append(stack.bytes());
    Record context;
    // An x64 CONTEXT: 48 bytes of home slots, the flags and MXCSR, six segment registers, then
    // EFLAGS and 48 bytes of debug registers. That makes 120 bytes before the general registers.
    context.zeros(48).u32(0x10001F).u32(0x1FA0).u16(0x33).u16(0x2B).u16(0x2B).u16(0x53).u16(0x2B).u16(0x2B);
    context.u32(0x10246).zeros(48);
    // Register 4 in the order RAX, RCX, RDX, RBX, RSP is the stack pointer; it must point at the
    // stack bytes above.
    for (int i = 0; i < 16; ++i) context.u64(i == 4 ? StackStart : 0);
    // RIP sits at offset 248, which makes 256 bytes written; the zeros complete the 1232 bytes of
    // the structure.
    context.u64(PipeBase + 0x1010).zeros(1232 - 256);
    const uint32_t contextRva = builder.append(context.bytes());
    const std::u16string names[] = {std::u16string(pipeName.begin(), pipeName.end()),
                                    u"\\\\127.0.0.1\\zefr-share\\app.dll", u"\\\\.\\CONIN$"};
    const uint64_t bases[] = {PipeBase, ShareBase, DeviceBase};
    Record modules;
    modules.u32(3);
    for (int i = 0; i < 3; ++i) {
        const uint32_t nameRva = builder.appendString(names[i]);
        // The same 108-byte module record for each name; its position must be known first, so the
        // string is appended before it.
        modules.u64(bases[i]).u32(0x10000).u32(0).u32(0x5F000000).u32(nameRva).zeros(13 * 4).zeros(8).zeros(8 + 16);
    }
    builder.addStream(minidump::ModuleListStreamType, modules.bytes());
    Record threads;
    // One thread with id 7, which the exception stream names again. The record ends with the
    // stack's address, size and file position and the size and position of the context.
    threads.u32(1).u32(7).u32(0).u32(0).u32(0).u64(0x7FFDE000);
    threads.u64(StackStart).u32(0x100).u32(stackRva).u32(1232).u32(contextRva);
    builder.addStream(minidump::ThreadListStreamType, threads.bytes());
    Record exception;
    // An access violation with two parameters, 0 for a read and the address 0. The other 13 of the
    // 15 parameter slots are zeros, and the context is shared with the thread.
    exception.u32(7).u32(0).u32(0xC0000005).u32(0).u64(0).u64(PipeBase + 0x1010).u32(2).u32(0);
    exception.u64(0).u64(0).zeros(13 * 8).u32(1232).u32(contextRva);
    builder.addStream(minidump::ExceptionStreamType, exception.bytes());
    TemporaryDirectory folder;
    const std::wstring dump = folder.file(L"named.dmp");
    writeFileBytes(dump, builder.build());

    for (const wchar_t* options : {L"", L"--json --threads all "}) {
        const ToolResult report = runDumpInfo(std::wstring(options) + L"\"" + dump + L"\"");
        ASSERT_EQ(report.exitCode, 0u) << report.err;
        // Proves that the tool got as far as the module names; otherwise an untouched pipe would
        // say nothing.
        EXPECT_NE(report.out.find("zefr-symbols-test-"), std::string::npos) << "the module list was read";
    }
    // No waiting is needed: the tool has ended, and a connection it made would have set the event
    // already.
    EXPECT_EQ(WaitForSingleObject(connected.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "zefr-dumpinfo connected to the pipe that the dump names";

    // The pipe was there to be opened: asked to take recorded paths as they
    // stand, the reader connects.
    const ToolResult asRecorded = runDumpInfo(L"--recorded-paths-as-they-stand \"" + dump + L"\"");
    EXPECT_EQ(asRecorded.exitCode, 0u) << asRecorded.err;
    // The counterpart of the check above: the same event does fire when the reader opens the pipe,
    // so the earlier timeout means that it did not.
    EXPECT_EQ(WaitForSingleObject(connected.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
}

#ifdef ZEFR_SYMBOL_FIXTURES_GCC
TEST(DumpSymbolPath, TheStoreNamedByTheOptionOrTheEnvironmentNamesTheFrame) {
    // A dump of the fixture on another machine: its module list names a
    // folder that is not here; the image and its debug file are in a store.
    TemporaryDirectory folder;
    const std::wstring store = folder.file(L"store");
    // Files the stripped image and its separate debug file in a fresh store, the only place that
    // can later give the function its name.
    const zefr_test::ChildResult filed =
        zefr_test::runChild(zefr_test::programBesideThisOne(L"zefr-symstore.exe"),
                            {L"add", symboltest::fixture(L"gcc-split/symbol_fixture.exe"),
                             symboltest::fixture(L"gcc-split/symbol_fixture.exe.debug"), L"--store", store});
    ASSERT_EQ(filed.exitCode, 0u) << filed.describe();
    // The stripped image ran; the unstripped one it was made from tells where its function lies.
    std::optional<minidump::PeImage> image =
        minidump::PeImage::parse(symboltest::readBytes(symboltest::fixture(L"gcc-split/symbol_fixture.exe")));
    std::optional<minidump::PeImage> unstripped =
        minidump::PeImage::parse(symboltest::readBytes(symboltest::fixture(L"gcc/symbol_fixture.exe")));
    ASSERT_TRUE(image && unstripped);
    uint32_t external = 0;
    // The mangled form of symbolfixture::externalFunction(int).
    for (const minidump::ImageSymbol& symbol : unstripped->coffFunctions())
        if (symbol.name == "_ZN13symbolfixture16externalFunctionEi") external = symbol.rva;
    ASSERT_NE(external, 0u);

    constexpr uint64_t Base = 0x140000000, StackStart = 0x10000;
    MinidumpBuilder builder;
    const uint32_t stackRva = builder.append(std::vector<uint8_t>(0x100, 0));
    Record context;
    context.zeros(48).u32(0x10001F).u32(0x1FA0).u16(0x33).u16(0x2B).u16(0x2B).u16(0x53).u16(0x2B).u16(0x2B);
    context.u32(0x10246).zeros(48);
    for (int i = 0; i < 16; ++i) context.u64(i == 4 ? StackStart : 0);
    // Two bytes into the function, which the report has to show as "+0x2".
    context.u64(Base + external + 2).zeros(1232 - 256);
    const uint32_t contextRva = builder.append(context.bytes());
    const uint32_t nameRva = builder.appendString(u"C:\\elsewhere\\symbol_fixture.exe");
    Record modules;
    // Size and time stamp come from the real image because a symbol store files an image under its
    // name and these two values; invented ones would not lead to it.
    modules.u32(1).u64(Base).u32(image->sizeOfImage()).u32(0).u32(image->timeDateStamp()).u32(nameRva);
    // The zeros include the CodeView location, so the dump itself does not say which debug file
    // belongs to the module.
    modules.zeros(13 * 4).zeros(8).zeros(8 + 16);
    builder.addStream(minidump::ModuleListStreamType, modules.bytes());
    Record threads;
    threads.u32(1).u32(7).u32(0).u32(0).u32(0).u64(0x7FFDE000);
    threads.u64(StackStart).u32(0x100).u32(stackRva).u32(1232).u32(contextRva);
    builder.addStream(minidump::ThreadListStreamType, threads.bytes());
    Record exception;
    exception.u32(7).u32(0).u32(0xC0000005).u32(0).u64(0).u64(Base + external + 2).u32(2).u32(0);
    exception.u64(1).u64(0).zeros(13 * 8).u32(1232).u32(contextRva);
    builder.addStream(minidump::ExceptionStreamType, exception.bytes());
    const std::wstring dump = folder.file(L"fixture.dmp");
    writeFileBytes(dump, builder.build());

    // The fault lies in the function's first statement, or in its prologue, which has the line that opens it.
    const std::wstring fixtureSource = symboltest::sourceFile(L"tests/minidump/SymbolFixture.cpp");
    const uint32_t opening = symboltest::lineHolding(fixtureSource, "int externalFunction(int value) {");
    const uint32_t statement = symboltest::lineHolding(fixtureSource, "line:external-function");
    const std::string named = "symbol_fixture.exe!symbolfixture::externalFunction+0x2";
    // Reads the number after "SymbolFixture.cpp:" behind the report's "Line: " entry, for example
    // 42 from "SymbolFixture.cpp:42". Returns 0 when either text is missing, which is no valid
    // line.
    auto lineOf = [](const std::string& report) {
        const std::string mark = "SymbolFixture.cpp:";
        const size_t at = report.find("\nLine: ");
        const size_t file = at == std::string::npos ? at : report.find(mark, at);
        return file == std::string::npos ? 0u : static_cast<uint32_t>(std::stoul(report.substr(file + mark.size())));
    };
    const ToolResult option = runDumpInfo(L"--symbol-path \"srv*" + store + L"\" \"" + dump + L"\"");
    EXPECT_EQ(option.exitCode, 0u) << option.err;
    EXPECT_NE(option.out.find(named), std::string::npos) << option.out;
    EXPECT_GE(lineOf(option.out), opening) << option.out;
    EXPECT_LE(lineOf(option.out), statement) << option.out;

    const std::wstring symbolPath = L"srv*" + store;
    // Set in this process, so that the tool inherits it as a child.
    symboltest::setEnvironment("_NT_SYMBOL_PATH", &symbolPath);
    const ToolResult environment = runDumpInfo(L"\"" + dump + L"\"");
    // Removed before the checks, so that the last run below has neither the option nor the
    // variable.
    symboltest::setEnvironment("_NT_SYMBOL_PATH", nullptr);
    EXPECT_NE(environment.out.find(named), std::string::npos) << environment.out;
    EXPECT_EQ(lineOf(environment.out), lineOf(option.out)) << environment.out;

    const ToolResult neither = runDumpInfo(L"\"" + dump + L"\"");
    // Without a store the frame falls back to the module and an offset, with no line. So the name
    // in the two runs before came from the store.
    EXPECT_EQ(neither.out.find(named), std::string::npos) << neither.out;
    EXPECT_NE(neither.out.find("symbol_fixture.exe+0x"), std::string::npos) << neither.out;
    EXPECT_EQ(lineOf(neither.out), 0u) << neither.out;
}
#endif
