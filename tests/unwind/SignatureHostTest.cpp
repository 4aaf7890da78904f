// Real dumps of two builds of one host: the same crash in either build gives
// one signature, another crash another; and a stack overflow in the stack
// probe, which has no unwind entry and has pushed two registers, is walked
// through to the function that called it.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <regex>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"
#include "tools/minidump/CrashSignature.h"

using minidump::FrameOrigin;
using zefr_test::narrowText;

namespace {

struct HostCrash {
    zefr_test::TemporaryDirectory folder;
    zefr_test::ChildResult run;
    std::wstring dumpPath;
    minidump::MinidumpFile dump;
    std::string failure;  // why there is no dump
};

// The host of one build crashing as `kind` says, and the dump it left.
std::unique_ptr<HostCrash> crash(const wchar_t* build, const wchar_t* kind) {
    auto crash = std::make_unique<HostCrash>();
    const std::wstring host = zefr_test::folderOfThisProgram() + L"\\signature-" + build + L"\\zefr_signature_host.exe";
    crash->run = zefr_test::runChild(host, {crash->folder.path(), kind}, 120000);
    std::smatch dump;
    static const std::regex dumpLine("signature-host dump ([^\\r\\n]+)");
    if (!std::regex_search(crash->run.output, dump, dumpLine)) {
        crash->failure = "the host did not say where its dump goes: " + crash->run.describe();
        return crash;
    }
    crash->dumpPath = zefr_test::wideText(dump[1].str());
    try {
        crash->dump = minidump::readMinidumpFile(crash->dumpPath);
    } catch (const std::exception& error) {
        crash->failure = std::string("no readable dump: ") + error.what() + "\n" + crash->run.describe();
    }
    return crash;
}

std::string describe(const std::vector<minidump::NamedFrame>& frames) {
    std::string text;
    for (const minidump::NamedFrame& frame : frames) {
        char address[24];
        std::snprintf(address, sizeof address, "0x%llx ", static_cast<unsigned long long>(frame.frame.instruction));
        text += "  " + std::string(address) + (frame.module ? narrowText(minidump::baseName(frame.module->name)) : "") +
                "!" + (frame.function ? frame.function->name : "") +
                (frame.frame.origin == FrameOrigin::Unwound   ? " unwound\n"
                 : frame.frame.origin == FrameOrigin::Scanned ? " scanned\n"
                                                              : "\n");
    }
    return text;
}

}  // namespace

TEST(SignatureHostDump, TwoBuildsOfOneCrashGiveOneSignatureAndAnotherCrashAnother) {
    struct Run {
        const wchar_t* build;
        const wchar_t* kind;
    };
    const Run runs[] = {{L"first", L"null"}, {L"second", L"null"}, {L"first", L"divide"}, {L"second", L"divide"}};
    std::vector<std::unique_ptr<HostCrash>> hosts;
    std::vector<std::string> signatures;
    std::vector<uint64_t> faults;
    for (const Run& run : runs) {
        hosts.push_back(crash(run.build, run.kind));
        const HostCrash& host = *hosts.back();
        ASSERT_TRUE(host.failure.empty()) << host.failure;
        ASSERT_TRUE(host.dump.exception.has_value());
        minidump::ModuleImages images;
        signatures.push_back(minidump::crashSignature(host.dump, images).text());
        const minidump::ModuleEntry* module = host.dump.moduleAt(host.dump.exception->address);
        ASSERT_NE(module, nullptr);
        faults.push_back(host.dump.exception->address - module->base);
    }
    // Two builds indeed: other code at other places.
    EXPECT_NE(faults[0], faults[1]);
    EXPECT_NE(faults[2], faults[3]);
    EXPECT_EQ(signatures[0],
              "zefr_signature_host.exe!signaturehost::innerFunction | zefr_signature_host.exe!signaturehost::"
              "middleFunction | zefr_signature_host.exe!signaturehost::outerFunction | zefr_signature_host.exe!wmain");
    EXPECT_EQ(signatures[1], signatures[0]);
    EXPECT_EQ(signatures[2],
              "zefr_signature_host.exe!signaturehost::divideFunction | zefr_signature_host.exe!signaturehost::"
              "outerFunction | zefr_signature_host.exe!wmain");
    EXPECT_EQ(signatures[3], signatures[2]);

    // zefr-dumpinfo says the same.
    zefr_test::ChildResult tool = zefr_test::runChild(zefr_test::programBesideThisOne(L"zefr-dumpinfo.exe"),
                                                      {L"--signature", hosts[1]->dumpPath}, 60000);
    ASSERT_EQ(tool.exitCode, 0u) << tool.describe();
    EXPECT_EQ(tool.output.substr(0, tool.output.find_first_of("\r\n")), signatures[0]) << tool.output;
    // The report's second line, and its JSON.
    zefr_test::ChildResult report =
        zefr_test::runChild(zefr_test::programBesideThisOne(L"zefr-dumpinfo.exe"), {hosts[1]->dumpPath}, 60000);
    ASSERT_EQ(report.exitCode, 0u) << report.describe();
    const std::string line = "\nSignature: " + signatures[0];
    const size_t at = report.output.find(line);
    ASSERT_NE(at, std::string::npos) << report.output;
    EXPECT_TRUE(report.output.compare(at + line.size(), 1, "\r") == 0 ||
                report.output.compare(at + line.size(), 1, "\n") == 0)
        << report.output;
    zefr_test::ChildResult json = zefr_test::runChild(zefr_test::programBesideThisOne(L"zefr-dumpinfo.exe"),
                                                      {L"--json", hosts[1]->dumpPath}, 60000);
    ASSERT_EQ(json.exitCode, 0u) << json.describe();
    EXPECT_NE(json.output.find("\"signature\": {\"text\": \"" + signatures[0] +
                               "\", \"frames\": [\"zefr_signature_host.exe!signaturehost::innerFunction\", "),
              std::string::npos)
        << json.output;
}

TEST(SignatureHostDump, StackOverflowInTheStackProbeIsWalkedThroughToItsCaller) {
    std::unique_ptr<HostCrash> host = crash(L"first", L"overflow");
    ASSERT_TRUE(host->failure.empty()) << host->failure;
    ASSERT_TRUE(host->dump.exception && host->dump.exception->context);
    EXPECT_EQ(host->dump.exception->code, 0xC00000FDu);
    minidump::ModuleImages images;
    const std::vector<minidump::NamedFrame> frames = minidump::crashingStack(host->dump, images);
    ASSERT_GE(frames.size(), 4u) << describe(frames);
    // The fault is in the probe, code of the host's own image.
    ASSERT_NE(frames[0].module, nullptr) << describe(frames);
    EXPECT_EQ(narrowText(minidump::baseName(frames[0].module->name)), "zefr_signature_host.exe") << describe(frames);
    // What the probe pushed is no return address: its caller is found above it.
    EXPECT_EQ(frames[1].frame.origin, FrameOrigin::Scanned) << describe(frames);
    ASSERT_TRUE(frames[1].function.has_value()) << describe(frames);
    EXPECT_EQ(frames[1].function->name, "signaturehost::recurse") << describe(frames);
    // From there on the recursion unwinds, frame by frame, down to wmain.
    size_t recursions = 1;
    while (recursions + 1 < frames.size() && frames[recursions + 1].function &&
           frames[recursions + 1].function->name == "signaturehost::recurse") {
        EXPECT_EQ(frames[recursions + 1].frame.origin, FrameOrigin::Unwound) << describe(frames);
        ++recursions;
    }
    EXPECT_GE(recursions, 4u) << describe(frames);
    ASSERT_LT(recursions + 1, frames.size()) << describe(frames);
    ASSERT_TRUE(frames[recursions + 1].function.has_value()) << describe(frames);
    EXPECT_EQ(frames[recursions + 1].function->name, "wmain") << describe(frames);
    EXPECT_EQ(frames[recursions + 1].frame.origin, FrameOrigin::Unwound) << describe(frames);

    // The signature: the recursion once, then wmain (the probe's own frame is
    // left out once it is named as what it is).
    const std::string signature = minidump::signatureOf(frames).text();
    EXPECT_NE(signature.find("zefr_signature_host.exe!signaturehost::recurse | zefr_signature_host.exe!wmain"),
              std::string::npos)
        << signature;
}

TEST(SignatureHostDump, ContextThatTheWriterCarriesIsWalkedOnTheCrashingThreadsStack) {
    // Wine's writer gives the thread that writes the dump the exception's
    // context. The crash is on a thread started after the library's handler
    // thread, whose stack then lies below the crashing thread's: walked
    // within its own stack, the writer's context ended after one frame.
    std::unique_ptr<HostCrash> host = crash(L"first", L"worker");
    ASSERT_TRUE(host->failure.empty()) << host->failure;
    ASSERT_TRUE(host->dump.exception && host->dump.exception->context);
    minidump::ModuleImages images;
    const std::vector<minidump::NamedFrame> crashing = minidump::crashingStack(host->dump, images);
    ASSERT_GE(crashing.size(), 5u) << describe(crashing);
    const minidump::DumpMemory memory(host->dump);
    size_t carriers = 0;
    for (const minidump::ThreadEntry& thread : host->dump.threads) {
        if (thread.threadId == host->dump.exception->threadId || !thread.context ||
            thread.context->rip != crashing[0].frame.instruction ||
            thread.context->rsp() != crashing[0].frame.stackPointer)
            continue;
        ++carriers;
        const minidump::StackBounds bounds = minidump::stackHolding(memory, &thread, thread.context->rsp());
        EXPECT_FALSE(bounds.ownStack);
        EXPECT_TRUE(bounds.captured);
        const std::vector<minidump::NamedFrame> carried =
            minidump::namedStack(host->dump, memory, images, &thread, *thread.context);
        ASSERT_GE(carried.size(), 5u) << describe(carried);
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(carried[i].frame.instruction, crashing[i].frame.instruction) << describe(carried);
    }
    if (carriers == 0) GTEST_SKIP() << "no thread carries the exception's context (Wine's writer gives it one)";
}
