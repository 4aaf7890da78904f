// The crash signature: frames that say nothing about the bug left out, names
// made stable across builds, and two builds of the same crashing code (other
// addresses, other paths, other stamps) giving one signature where two
// different crashes give two.
#include <gtest/gtest.h>

#include <optional>

#include "CrashDumps.h"
#include "ImageBuilder.h"
#include "SampleBuilds.h"
#include "tools/minidump/CrashSignature.h"

using namespace unwindtest;
using minidump::SignatureFrame;

namespace {

// Checks how a list of stack frames becomes a short text that identifies a crash. A table of
// hand-made frames goes straight to signatureOf, which isolates the rules for dropping, cleaning
// and merging frames. The later tests build whole dumps and go through crashSignature or
// crashSignatureOfFile, so parsing, stack walking and symbol lookup take part as well. Names come
// from an image written to a scratch folder that the search is pointed at. Expected texts list the
// innermost frame first, as module!function joined by " | ".
SignatureFrame frame(const wchar_t* module, const char* function) { return {module, function, false}; }
// The flag marks a frame that a scan of the stack turned up. Such frames are expected to vanish
// even from between two good ones.
SignatureFrame scanned(const wchar_t* module, const char* function) { return {module, function, true}; }

}  // namespace

// The table compares whole texts, so a frame dropped wrongly fails a case just as a frame kept
// wrongly does.
TEST(CrashSignature, FramesThatSayNothingAboutTheBugAreLeftOut) {
    // The innermost frame is the stack probe, as when the overflow strikes while a new frame is
    // being set up.
    std::vector<SignatureFrame> recursion = {frame(L"app.exe", "___chkstk_ms")};
    for (int i = 0; i < 300; ++i) {
        recursion.push_back(frame(L"app.exe", "recurse"));
        // Probes follow calls 0, 7, 14 and so on to 294, which cuts the 300 calls into 44 runs.
        // Probes must therefore go before repeats are merged; otherwise "recurse" would fill the
        // five places and main would not show.
        if (i % 7 == 0) recursion.push_back(frame(L"app.exe", "___chkstk_ms"));
    }
    // The start-up frames below main are dropped, while main itself stays in the signature.
    recursion.insert(recursion.end(),
                     {frame(L"app.exe", "main"), frame(L"app.exe", "__tmainCRTStartup"),
                      frame(L"kernel32.dll", "BaseThreadInitThunk"), frame(L"ntdll.dll", "RtlUserThreadStart")});
    struct Case {
        const char* name;
        // Innermost frame first, in the order of a stack walk.
        std::vector<SignatureFrame> frames;
        const char* signature;
    };
    // Frames are judged by function and not by module alone: abort in ucrtbase.dll goes, wcscpy_s
    // in the same module stays. Names are cleaned before neighbours are compared, so h.cold and
    // h.constprop.0.isra.1 both become h and merge into one entry. Module names lose their folder
    // and are put in lower case; function names keep their case.
    const Case cases[] = {
        {"the abort chain and the library's handler",
         {frame(L"C:\\app\\zefrInterface.dll", "ZEFR::abortHandler"), frame(L"ucrtbase.dll", "raise"),
          frame(L"ucrtbase.dll", "abort"), frame(L"app.exe", "fail"), frame(L"app.exe", "main")},
         "app.exe!fail | app.exe!main"},
        {"a stack overflow in a probe, deep in a recursion", recursion, "app.exe!recurse | app.exe!main"},
        {"the invalid-parameter chain",
         {frame(L"ucrtbase.dll", "_invalid_parameter"), frame(L"ucrtbase.dll", "_invalid_parameter_noinfo"),
          frame(L"ucrtbase.dll", "wcscpy_s"), frame(L"app.exe", "copy"), frame(L"app.exe", "wmain")},
         "ucrtbase.dll!wcscpy_s | app.exe!copy | app.exe!wmain"},
        {"an uncaught throw",
         {frame(L"kernelbase.dll", "RaiseException"), frame(L"app.exe", "_Unwind_RaiseException"),
          frame(L"app.exe", "__cxa_throw"), frame(L"app.exe", "thrower"), frame(L"app.exe", "std::terminate")},
         "app.exe!thrower"},
        {"the system's exception dispatch",
         {frame(L"ntdll.dll", "KiUserExceptionDispatcher"), frame(L"ntdll.dll", "RtlDispatchException"),
          frame(L"app.exe", "handler"), frame(L"app.exe", "mainCRTStartup")},
         "app.exe!handler"},
        {"frames without a name, and in no module",
         {frame(L"C:\\app\\app.exe", ""), frame(L"C:\\app\\app.exe", ""), frame(L"", ""), frame(L"other.dll", "f")},
         "app.exe | ? | other.dll!f"},
        {"paths, case and GCC's clones",
         {frame(L"C:\\Program Files\\App\\APP.EXE", "(anonymous namespace)::f [clone .isra.0]"),
          frame(L"/build/App.exe", "g.part.3"), frame(L"d:\\out\\app.EXE", "h.cold"),
          frame(L"app.exe", "h.constprop.0.isra.1")},
         "app.exe!(anonymous namespace)::f | app.exe!g | app.exe!h"},
        {"frames found by scanning, which may be stale words",
         {frame(L"app.exe", "crash"), scanned(L"ucrtbase.dll", "fflush"), scanned(L"app.exe", "stale"),
          frame(L"app.exe", "caller"), scanned(L"ntdll.dll", "wine_dbg_log")},
         "app.exe!crash | app.exe!caller"},
        {"at most five frames",
         {frame(L"a.dll", "f1"), frame(L"a.dll", "f2"), frame(L"a.dll", "f3"), frame(L"a.dll", "f4"),
          frame(L"a.dll", "f5"), frame(L"a.dll", "f6")},
         "a.dll!f1 | a.dll!f2 | a.dll!f3 | a.dll!f4 | a.dll!f5"},
        {"nothing but frames that say nothing: those are kept",
         {frame(L"zefrInterface.dll", "ZEFR::ExceptionHandler::dumpOnDemand"),
          frame(L"ntdll.dll", "RtlUserThreadStart")},
         "zefrinterface.dll!ZEFR::ExceptionHandler::dumpOnDemand | ntdll.dll!RtlUserThreadStart"},
        {"no frames", {}, ""},
    };
    for (const Case& c : cases) {
        const minidump::CrashSignature signature = minidump::signatureOf(c.frames);
        EXPECT_EQ(signature.text(), c.signature) << c.name;
        // Ties empty() to the text: among these cases it holds just for the one without frames,
        // since a list of nothing but noise is kept as it is.
        EXPECT_EQ(signature.empty(), std::string(c.signature).empty()) << c.name;
    }
}

TEST(CrashSignature, TwoBuildsOfTheSameCrashGiveOneSignatureAndTwoCrashesTwo) {
    // The second build moves every function, clones one, and lies elsewhere.
    auto signatureOf = [](const SampleBuild& build, const SampleCrash& crash) {
        // A new folder for each call, because both builds' images are called app.exe. It is
        // declared first and so outlives the images object that searches it.
        ScratchFolder folder;
        folder.write("app.exe", sampleImage(build));
        // Kept in a named variable while the dump is in use, since the parser is handed just a
        // pointer and a size.
        const std::vector<uint8_t> bytes = sampleDump(build, crash);
        const minidump::MinidumpFile dump = minidump::parseMinidump(bytes.data(), bytes.size());
        minidump::ModuleImages images(minidump::ImageSearch{{folder.path()}, false, {}});
        return minidump::crashSignature(dump, images).text();
    };
    SampleCrash crash;
    const std::string firstCrash = signatureOf(firstBuild(), crash);
    // The literal text is checked first; without it, two equally wrong or empty signatures would
    // satisfy the comparison on the next line.
    EXPECT_EQ(firstCrash, "app.exe!crash | app.exe!middle | app.exe!wmain");
    EXPECT_EQ(signatureOf(secondBuild(), crash), firstCrash);
    SampleCrash other;
    // The callers stay the same, so the innermost name alone has to tell the two crashes apart.
    other.crashing = "otherCrash";
    const std::string otherCrash = signatureOf(firstBuild(), other);
    EXPECT_EQ(otherCrash, "app.exe!otherCrash | app.exe!middle | app.exe!wmain");
    EXPECT_EQ(signatureOf(secondBuild(), other), otherCrash);
    // The same function reached another way is another signature too.
    SampleCrash direct;
    // Leaves out middle. The two start-up functions are dropped again, which leaves two names.
    direct.callers = {"wmain", "__tmainCRTStartup", "mainCRTStartup"};
    EXPECT_EQ(signatureOf(firstBuild(), direct), "app.exe!crash | app.exe!wmain");

    // Without the images there are no names: the signature is the module's alone.
    const std::vector<uint8_t> bytes = sampleDump(firstBuild(), crash);
    const minidump::MinidumpFile dump = minidump::parseMinidump(bytes.data(), bytes.size());
    // No folder to search, so app.exe is not found and its frames stay nameless, giving the bare
    // module as in the table's nameless case.
    minidump::ModuleImages none(minidump::ImageSearch{{}, false, {}});
    EXPECT_EQ(minidump::crashSignature(dump, none).text(), "app.exe");
}

TEST(CrashSignature, DumpWithoutAnExceptionHasNone) {
    CrashDumpSpec spec;
    spec.hasException = false;
    // The dump does have a thread, with eight zero words and an address 0x1100 above ImageBase.
    // The empty signature is thus due to the missing exception, not to a dump without threads.
    spec.threads.push_back({1, 0x200000, std::vector<uint64_t>(8, 0), ImageBase + 0x1100, 0x200000});
    const std::vector<uint8_t> bytes = buildCrashDump(spec);
    const minidump::MinidumpFile dump = minidump::parseMinidump(bytes.data(), bytes.size());
    minidump::ModuleImages images(minidump::ImageSearch{{}, false, {}});
    EXPECT_TRUE(minidump::crashSignature(dump, images).empty());
}

TEST(CrashSignature, SignatureOfADumpFileOrWhyThereIsNone) {
    ScratchFolder folder;
    folder.write("app.exe", sampleImage(firstBuild()));
    folder.write("crash.dmp", sampleDump(firstBuild(), SampleCrash()));
    std::vector<uint8_t> damaged = sampleDump(firstBuild(), SampleCrash());
    // The 32-byte minidump header survives in the first 64 bytes, but the data it leads to is cut
    // off.
    damaged.resize(64);
    folder.write("damaged.dmp", damaged);
    CrashDumpSpec quiet;
    quiet.hasException = false;
    folder.write("quiet.dmp", buildCrashDump(quiet));
    const minidump::ImageSearch search{{folder.path()}, false, {}};
    struct Case {
        const char* file;
        const char* signature;
        // Empty means that a signature is expected and the problem text must be empty too.
        const char* problem;  // a part of it
    };
    const Case cases[] = {
        {"crash.dmp", "app.exe!crash | app.exe!middle | app.exe!wmain", ""},
        {"damaged.dmp", "", "corrupt or truncated minidump"},
        {"quiet.dmp", "", "no exception"},
        {"missing.dmp", "", "regular file"},
        {"", "", "regular file"},  // the folder itself
    };
    for (const Case& c : cases) {
        // Starts with a text that no case expects, so success has to clear the string and failure
        // has to replace it.
        std::string problem = "unchanged";
        const std::wstring path = folder.path() + L"/" + minidump::fromUtf8(c.file);
        const minidump::CrashSignature signature = minidump::crashSignatureOfFile(path, search, &problem);
        EXPECT_EQ(signature.text(), c.signature) << c.file;
        // Success needs an exact comparison: searching for an empty part would succeed in any text
        // and so would check nothing.
        if (*c.problem == 0)
            EXPECT_EQ(problem, "") << c.file;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.file << ": " << problem;
    }
}
