// Stacks in a dump that a real host wrote when it crashed: zefr_unwind_host
// crashes in innerFunction, called by middleFunction, called by
// outerFunction, with a worker thread parked in parkWorker. Its image is
// stripped of every symbol and keeps them in its .debug file. Also the
// library's exports, read from its image, against the loader's addresses.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"
#include "tools/minidump/StackWalk.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using minidump::FrameOrigin;
using zefr_test::narrowText;

namespace {

// Crashes a real child process once and examines the dump it leaves, then checks the reader of PE
// exports separately. runHostCrash starts the host, takes the worker's id and the dump's path from
// its output and parses the dump; its failure text must be checked before the dump is used. Three
// checks then walk stacks through namedStack, with or without images, and a fourth runs
// zefr-dumpinfo on the same file. The export test compares zefrInterface.dll as parsed from disk
// with the same library loaded into this process.
struct NamedFrame {
    std::string module;    // file name
    std::string function;  // empty when no name is known
    // Tells a frame taken from the starting registers, one found with unwind data and one found by
    // scanning apart; the checks depend on it as much as on the names.
    FrameOrigin origin;
    // The address as the walk gave it. Beyond the first frame it is the return address, without
    // the step back that the name lookup makes.
    uint64_t instruction;
};

// The starting context is passed apart from the thread because a crashed thread is walked from the
// exception's context, and the parked worker from its own. Whether functions get names depends on
// what the given images can find.
std::vector<NamedFrame> namedStack(const minidump::MinidumpFile& dump, minidump::ModuleImages& images,
                                   const minidump::ThreadEntry* thread, const minidump::Amd64Context& start) {
    minidump::DumpMemory memory(dump);
    std::vector<NamedFrame> named;
    for (const minidump::Frame& frame : minidump::walkStack(dump, memory, images, thread, start)) {
        NamedFrame entry{"", "", frame.origin, frame.instruction};
        if (const minidump::ModuleEntry* module = dump.moduleAt(frame.instruction)) {
            entry.module = narrowText(minidump::baseName(module->name));
            // The offset fits in 32 bits because a PE image states its size as a 32-bit number.
            uint32_t rva = static_cast<uint32_t>(frame.instruction - module->base);
            // When a call is the last instruction of its function, the return address already
            // belongs to the next one: a five-byte call at 0x10fb returns to 0x1100, while 0x10ff
            // still lies in the caller. The context frame holds the exact instruction, and
            // stepping back from a function's first byte would name its neighbour.
            if (frame.origin != FrameOrigin::Context) --rva;  // the call before the return address
            if (const minidump::ImageSymbol* symbol = images.symbols(*module).at(rva))
                entry.function = minidump::readableFunctionName(symbol->name);
        }
        // Added even when no module or symbol was found, so that indices match those of the walk.
        named.push_back(entry);
    }
    return named;
}

// Text for failure messages. A context frame gets no mark, and a frame without a name ends in a
// bare "!".
std::string describe(const std::vector<NamedFrame>& frames) {
    std::string text;
    for (const NamedFrame& frame : frames)
        text += "  " + frame.module + "!" + frame.function +
                (frame.origin == FrameOrigin::Unwound   ? " unwound\n"
                 : frame.origin == FrameOrigin::Scanned ? " scanned\n"
                                                        : "\n");
    return text;
}

// One crash of the host and its dump.
struct HostCrash {
    // The host writes its dump below this folder, and the zefr-dumpinfo check reads the file again
    // later, so the folder is kept together with the parsed dump.
    zefr_test::TemporaryDirectory folder;
    zefr_test::ChildResult run;
    std::wstring dumpPath;
    uint32_t workerId = 0;
    minidump::MinidumpFile dump;
    // Empty on success. Otherwise dump is still in its default state and must not be examined.
    std::string failure;  // why there is no dump
};

// Reports trouble through the failure text and still returns an object, so the test can show what
// the host printed.
std::unique_ptr<HostCrash> runHostCrash() {
    auto crash = std::make_unique<HostCrash>();
    crash->run =
        zefr_test::runChild(zefr_test::programBesideThisOne(L"zefr_unwind_host.exe"), {crash->folder.path()}, 120000);
    // A match refers into the searched string, so the output must stay unchanged until both groups
    // have been copied out.
    std::smatch worker, dump;
    // The path runs to the end of the line, spaces included, but stops before a carriage return,
    // which would otherwise become part of the file name.
    static const std::regex workerLine("unwind-host worker (\\d+)"), dumpLine("unwind-host dump ([^\\r\\n]+)");
    if (!std::regex_search(crash->run.output, worker, workerLine) ||
        !std::regex_search(crash->run.output, dump, dumpLine)) {
        crash->failure = "the host did not say where its dump goes: " + crash->run.describe();
        return crash;
    }
    crash->workerId = static_cast<uint32_t>(std::stoul(worker[1].str()));
    crash->dumpPath = zefr_test::wideText(dump[1].str());
    // The host prints the path before it crashes, so a printed path does not prove that a dump was
    // written. The exception becomes a failure text with the child's output added.
    try {
        crash->dump = minidump::readMinidumpFile(crash->dumpPath);
    } catch (const std::exception& error) {
        crash->failure = std::string("no readable dump: ") + error.what() + "\n" + crash->run.describe();
    }
    return crash;
}

}  // namespace

namespace {

void expectCallChainWithNamesFromTheDebugFile(const HostCrash& crash) {
    // A failed ASSERT leaves just this function, so the test goes on to its other checks.
    ASSERT_TRUE(crash.dump.exception && crash.dump.exception->context);
    minidump::ModuleImages images;
    // The write through the null pointer happens in the host's own code, so the exception's
    // address leads to the host's module.
    const minidump::ModuleEntry* host = crash.dump.moduleAt(crash.dump.exception->address);
    ASSERT_NE(host, nullptr);
    const minidump::PeImage* image = images.image(*host);
    ASSERT_NE(image, nullptr) << "the image at the recorded path was not taken";
#ifdef __MINGW32__
    // The names can only have come from the debug file.
    EXPECT_TRUE(image->coffFunctions().empty());
    EXPECT_EQ(image->debugLink(), "zefr_unwind_host.exe.debug");
#endif

    // Starts from the exception's context: the thread's own may already lie in the code that
    // handles the crash.
    std::vector<NamedFrame> frames = namedStack(crash.dump, images, crash.dump.thread(crash.dump.exception->threadId),
                                                *crash.dump.exception->context);
    const char* const chain[] = {"unwindhost::innerFunction", "unwindhost::middleFunction", "unwindhost::outerFunction",
                                 "wmain"};
    // Comes before the loop because the loop indexes the first four frames.
    ASSERT_GE(frames.size(), 4u) << describe(frames);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].module, "zefr_unwind_host.exe") << describe(frames);
        EXPECT_EQ(frames[i].function, chain[i]) << describe(frames);
        // The callers must come from unwind data; a scan that happened on the right addresses
        // would not pass.
        EXPECT_EQ(frames[i].origin, i == 0 ? FrameOrigin::Context : FrameOrigin::Unwound) << describe(frames);
    }
    EXPECT_EQ(frames[0].instruction, crash.dump.exception->address);
#ifdef __MINGW32__
    // Below wmain, the C runtime's start-up code of the same image.
    ASSERT_GE(frames.size(), 6u) << describe(frames);
    EXPECT_EQ(frames[4].function, "__tmainCRTStartup") << describe(frames);
    // Searches for a part of the name, so that wmainCRTStartup is accepted as well.
    EXPECT_NE(frames[5].function.find("mainCRTStartup"), std::string::npos) << describe(frames);
    EXPECT_EQ(frames[5].origin, FrameOrigin::Unwound) << describe(frames);
#endif
}

void expectParkedWorkerStack(const HostCrash& crash) {
    const minidump::ThreadEntry* worker = crash.dump.thread(crash.workerId);
    ASSERT_TRUE(worker && worker->context) << "no worker thread " << crash.workerId << " in the dump";
    minidump::ModuleImages images;
    std::vector<NamedFrame> frames = namedStack(crash.dump, images, worker, *worker->context);
    // The worker's innermost frames belong to the system's wait functions, whose number varies, so
    // parkWorker is looked for and not expected at a fixed index.
    size_t parked = 0;
    while (parked < frames.size() && frames[parked].function != "unwindhost::parkWorker") ++parked;
    // Covers two failures at once. With six frames, parkWorker not found gives 7 < 6, and
    // parkWorker as the last frame, without a caller, gives 6 < 6.
    ASSERT_LT(parked + 1, frames.size()) << describe(frames);
    EXPECT_EQ(frames[parked + 1].function, "unwindhost::workerMain") << describe(frames);
    EXPECT_EQ(frames[parked + 1].origin, FrameOrigin::Unwound) << describe(frames);
}

// Walks the crashed thread twice from the same context and compares by address, since the walk
// without images has no names to compare.
void expectScanWithoutImagesFindsTheSameCallers(const HostCrash& crash) {
    const minidump::ExceptionInfo& exception = *crash.dump.exception;
    minidump::ModuleImages withImages;
    std::vector<NamedFrame> unwound =
        namedStack(crash.dump, withImages, crash.dump.thread(exception.threadId), *exception.context);
    minidump::ImageSearch none;
    // With no recorded paths and no folders given, no image can be found, and the walk has to fall
    // back to scanning.
    none.useRecordedPaths = false;
    minidump::ModuleImages withoutImages(none);
    std::vector<NamedFrame> scanned =
        namedStack(crash.dump, withoutImages, crash.dump.thread(exception.threadId), *exception.context);
    ASSERT_GE(unwound.size(), 4u);
    // Every return address of the chain is on the stack, so the scan finds
    // them in order, between stale words; each is marked as scanned.
    size_t at = 1;
    // Looks for middleFunction, outerFunction and wmain in turn. The position in the scanned list
    // does not go back, so callers found in the wrong order run it to the end and fail.
    for (size_t i = 1; i < 4; ++i) {
        while (at < scanned.size() && scanned[at].instruction != unwound[i].instruction) ++at;
        ASSERT_LT(at, scanned.size()) << "frame " << i << " not found by the scan:\n" << describe(scanned);
        EXPECT_EQ(scanned[at].origin, FrameOrigin::Scanned);
        EXPECT_TRUE(scanned[at].function.empty()) << "a name without an image";
    }
}

void expectDumpInfoNamesTheFunctionAndShowsEveryThread(const HostCrash& crash) {
    zefr_test::ChildResult tool = zefr_test::runChild(zefr_test::programBesideThisOne(L"zefr-dumpinfo.exe"),
                                                      {L"--threads", L"all", crash.dumpPath}, 60000);
    ASSERT_EQ(tool.exitCode, 0u) << tool.describe();
    // Without a line break find_first_of gives npos, and substr then takes the whole output.
    std::string firstLine = tool.output.substr(0, tool.output.find_first_of("\r\n"));
    // The whole line must match. The sixteen zeros are the null pointer written through; code
    // offsets and the thread id are left open because they change between builds and runs.
    EXPECT_TRUE(std::regex_match(firstLine, std::regex("EXCEPTION_ACCESS_VIOLATION \\(0xc0000005\\) writing 0x0{16} at "
                                                       "zefr_unwind_host\\.exe!unwindhost::innerFunction\\+0x[0-9a-f]+ "
                                                       "\\(zefr_unwind_host\\.exe\\+0x[0-9a-f]+\\) in thread [0-9]+")))
        << firstLine;
    EXPECT_NE(tool.output.find("Stack of thread " + std::to_string(crash.workerId) + " (from its own context)"),
              std::string::npos)
        << tool.output;
    EXPECT_NE(tool.output.find("zefr_unwind_host.exe!unwindhost::parkWorker+0x"), std::string::npos) << tool.output;

    // Given no --threads option, yet parkWorker is expected below: the JSON form covers the worker
    // without being asked.
    zefr_test::ChildResult json =
        zefr_test::runChild(zefr_test::programBesideThisOne(L"zefr-dumpinfo.exe"), {L"--json", crash.dumpPath}, 60000);
    ASSERT_EQ(json.exitCode, 0u) << json.describe();
    // The format version is pinned here, so raising it in the tool means changing this line too.
    for (const char* part : {"\"formatVersion\": 4", "\"function\": \"unwindhost::innerFunction\"",
                             "\"function\": \"unwindhost::parkWorker\"", "\"foundBy\": \"unwind\""})
        EXPECT_NE(json.output.find(part), std::string::npos) << part;
}

}  // namespace

// One crash of the host (dumps are slow to write under Wine), looked at four ways.
TEST(UnwindHostDump, EveryThreadUnwoundAndNamedAndScannedWithoutImages) {
    // Owns the dump and its folder until the last check is done.
    std::unique_ptr<HostCrash> run = runHostCrash();
    const HostCrash& crash = *run;
    ASSERT_TRUE(crash.failure.empty()) << crash.failure;
    {
        // Failures inside the helpers are reported at the helper's line; the trace adds which view
        // of the dump was being checked.
        SCOPED_TRACE("crashing thread");
        expectCallChainWithNamesFromTheDebugFile(crash);
    }
    {
        SCOPED_TRACE("worker thread");
        expectParkedWorkerStack(crash);
    }
    {
        SCOPED_TRACE("without images");
        expectScanWithoutImagesFindsTheSameCallers(crash);
    }
    {
        SCOPED_TRACE("zefr-dumpinfo");
        expectDumpInfoNamesTheFunctionAndShowsEveryThread(crash);
    }
}

TEST(LibraryImage, ExportsNameTheAddressesTheLoaderGives) {
    const std::wstring path = zefr_test::programBesideThisOne(L"zefrInterface.dll");
    std::optional<std::vector<uint8_t>> bytes = minidump::readWholeFile(path);
    ASSERT_TRUE(bytes.has_value());
    // The bytes are moved into the parser, so the optional must not be read after this.
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(std::move(*bytes));
    ASSERT_TRUE(image.has_value());
    // Must stay loaded through the rest of the test, which asks the module for addresses and reads
    // its headers in memory.
    velmor::lumo::osdep::UniqueModule loaded(LoadLibraryW(path.c_str()));
    ASSERT_TRUE(loaded);
    HMODULE library = loaded.get();
    std::vector<minidump::ImageSymbol> exports = image->exports();
    size_t checked = 0;
    for (const minidump::ImageSymbol& symbol : exports) {
        FARPROC address = GetProcAddress(library, symbol.name.c_str());
        ASSERT_NE(address, nullptr) << symbol.name;
        // A module handle is the address the library was loaded at, so the difference is the
        // offset in the image wherever the loader put it: 0x180001230 less 0x180000000 is 0x1230.
        // This holds for functions the library defines itself; a forwarded export would lead into
        // another module.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(library), symbol.rva)
            << symbol.name;
        ++checked;
    }
    // The loop would pass on an empty list, so a least number of exports is required, and one
    // known name below.
    EXPECT_GE(checked, 10u);
    EXPECT_TRUE(std::any_of(exports.begin(), exports.end(), [](const minidump::ImageSymbol& symbol) {
        return symbol.name == "zefr_initializeApplication2";
    }));
    // The same sizes and stamps as the loaded module has, as a dump's module list would.
    EXPECT_EQ(image->timeDateStamp(),
              reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const uint8_t*>(library) +
                                                          reinterpret_cast<const IMAGE_DOS_HEADER*>(library)->e_lfanew)
                  ->FileHeader.TimeDateStamp);
}
